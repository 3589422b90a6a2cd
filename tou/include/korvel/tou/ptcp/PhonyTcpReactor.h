#pragma once

#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"
#include "korvel/tou/ptcp/DeferredCalls.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IReactorImp.h"

namespace Korvel::Tou {

// The process-wide thread "Phony Tcp Reactor": waits for readable PhonyTcp
// sockets and calls their handlers.
class CPhonyTcpReactor : public Infra::CThread
{
public:
    static CPhonyTcpReactor* instance();

    int registFd(int fd, const IReactorImp::Handler& handler);
    int unregistFd(int fd);
    bool isReactorThread() const;
    // A connection closed from one of its own handlers is deleted by this call
    // once the dispatch that called the handler has returned.
    void deferDelete(const CDeferredCalls::Call& deletion);

    ~CPhonyTcpReactor() override;

private:
    CPhonyTcpReactor();
    void threadProc() override;

    Memory::TSharedPtr<IReactorImp> m_reactor;
    CDeferredCalls m_deferred;
};

} // namespace Korvel::Tou
