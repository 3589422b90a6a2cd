#include "korvel/tou/ptcp/PhonyTcpReactor.h"

#include "korvel/infra/ThreadId.h"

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

void CPhonyTcpReactor::deferDelete(const CDeferredCalls::Call& deletion)
{
    m_deferred.add(deletion);
}

void CPhonyTcpReactor::threadProc()
{
    while (keepRunning()) {
        timeval timeout{0, kDispatchMicroseconds};
        int result = m_reactor->dispatch(&timeout);
        m_deferred.runAll();
        if (result < 0) {
            // Nothing registered (or the wait failed): do not spin.
            Infra::CThread::sleep(10);
        }
    }
}

} // namespace Korvel::Tou
