#pragma once

#include <vector>

#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IReactorImp.h"

namespace Korvel::Tou {

class CPhonyTcpTransport;

// The process-wide thread "Phony Tcp Reactor": waits for readable PhonyTcp
// sockets and calls their handlers.
class CPhonyTcpReactor : public Infra::CThread
{
public:
    static CPhonyTcpReactor* instance();

    int registFd(int fd, const IReactorImp::Handler& handler);
    int unregistFd(int fd);
    bool isReactorThread() const;
    // A transport closed from one of its own handlers is deleted once the
    // dispatch that called the handler has returned.
    void deferDelete(CPhonyTcpTransport* transport);

    ~CPhonyTcpReactor() override;

private:
    CPhonyTcpReactor();
    void threadProc() override;

    Memory::TSharedPtr<IReactorImp> m_reactor;
    std::vector<CPhonyTcpTransport*> m_deferred;
    Infra::CMutex m_deferredMutex;
};

} // namespace Korvel::Tou
