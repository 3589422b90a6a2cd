#pragma once

#include "korvel/infra/Function.h"

#include <sys/time.h>

namespace Korvel::Tou {

// The readiness dispatcher of the tunnel: descriptors are registered with a
// handler, and the thread that owns the reactor calls dispatch in its loop.
class IReactorImp
{
public:
    // Called with the ready descriptor; false asks for it to be unregistered.
    typedef Infra::TFunction1<bool, int> Handler;

    virtual ~IReactorImp() {}

    // Waits up to timeout (null: without limit) for registered descriptors to
    // become readable and calls their handlers. 0 after a wait, -1 when
    // nothing is registered or the wait failed.
    virtual int dispatch(const timeval* timeout) = 0;
    virtual const char* name() = 0;
    virtual int fdCount() = 0;
    // 0, or -1 for a descriptor that cannot be watched (negative, not open,
    // or the reactor full); the caller then keeps the descriptor's ownership.
    virtual int registFd(int fd, Handler handler) = 0;
    virtual int unregistFd(int fd) = 0;
};

// A new reactor for the thread ownerThreadId, whatever the type (callers pass 2).
IReactorImp* createReactorImp(int type, int ownerThreadId);

} // namespace Korvel::Tou
