#include "korvel/tou/ptcp/PhonyTcpReactor.h"

#include "korvel/infra/ThreadId.h"
#include "korvel/tou/ptcp/PhonyTcpTransport.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;

namespace {

Infra::CMutex& reactorSingletonMutex()
{
    static Infra::CMutex* mutex = new Infra::CMutex();
    return *mutex;
}

CPhonyTcpReactor* g_reactor = nullptr;

// The reactor waits at most this long, so the loop notices a stop request.
constexpr long kDispatchMicroseconds = 10000;

} // namespace

CPhonyTcpReactor* CPhonyTcpReactor::instance()
{
    CPhonyTcpReactor* reactor = __atomic_load_n(&g_reactor, __ATOMIC_ACQUIRE);
    if (reactor) {
        return reactor;
    }
    CMutexGuard guard(reactorSingletonMutex());
    if (!g_reactor) {
        reactor = new CPhonyTcpReactor();
        reactor->CreateThread();
        __atomic_store_n(&g_reactor, reactor, __ATOMIC_RELEASE);
    }
    return g_reactor;
}

CPhonyTcpReactor::CPhonyTcpReactor()
    : CThread("Phony Tcp Reactor", 64, 0, 0), m_reactor(createReactorImp(2, threadId()))
{
}

CPhonyTcpReactor::~CPhonyTcpReactor()
{
    DestroyThread();
}

int CPhonyTcpReactor::registFd(int fd, const IReactorImp::Handler& handler)
{
    return m_reactor->registFd(fd, handler);
}

int CPhonyTcpReactor::unregistFd(int fd)
{
    return m_reactor->unregistFd(fd);
}

bool CPhonyTcpReactor::isReactorThread() const
{
    return threadId() == Infra::currentThreadId();
}

void CPhonyTcpReactor::deferDelete(CPhonyTcpTransport* transport)
{
    CMutexGuard guard(m_deferredMutex);
    m_deferred.push_back(transport);
}

void CPhonyTcpReactor::threadProc()
{
    while (keepRunning()) {
        timeval timeout{0, kDispatchMicroseconds};
        int result = m_reactor->dispatch(&timeout);
        std::vector<CPhonyTcpTransport*> deferred;
        {
            CMutexGuard guard(m_deferredMutex);
            deferred.swap(m_deferred);
        }
        for (CPhonyTcpTransport* transport : deferred) {
            delete transport;
        }
        if (result < 0) {
            // Nothing registered (or the wait failed): do not spin.
            Infra::CThread::sleep(10);
        }
    }
}

} // namespace Korvel::Tou
