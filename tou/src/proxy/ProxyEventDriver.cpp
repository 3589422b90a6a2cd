#include "korvel/tou/proxy/ProxyEventDriver.h"

namespace Korvel::Tou {

namespace {

thread_local bool t_driverThread = false;

} // namespace

CProxyEventDriver::CProxyEventDriver(const Tick& tick) : CThread("Proxy Event Driver", 64), m_tick(tick)
{
    CreateThread();
}

CProxyEventDriver::~CProxyEventDriver()
{
    // The body must leave before the reactors and the lock it uses go away.
    stopThread();
    Korvel::Infra::CMutexGuard guard(m_lock);
    m_reactors.clear();
}

CProxyEventDriver::ReactorPtr CProxyEventDriver::getReactor()
{
    bool empty;
    {
        Korvel::Infra::CMutexGuard guard(m_lock);
        empty = m_reactors.empty();
    }
    // A reactor belongs to the thread that polls it: give a thread that was
    // started a moment ago the chance to learn its id first. Without it the
    // reactor treats every caller as foreign, which only costs log lines.
    for (unsigned waited = 0; empty && threadId() == -1 && !hasExited() && waited < kThreadIdWaitMs;
         ++waited) {
        sleep(1);
    }
    Korvel::Infra::CMutexGuard guard(m_lock);
    if (m_reactors.empty()) {
        m_reactors.push_back(ReactorPtr(createReactorImp(2, threadId())));
    }
    return m_reactors.front();
}

bool CProxyEventDriver::isDriverThread()
{
    return t_driverThread;
}

bool CProxyEventDriver::stopThread()
{
    if (hasExited()) {
        return true;
    }
    return DestroyThread();
}

void CProxyEventDriver::threadProc()
{
    const timeval noWait{0, 0};
    // The body owns its system thread for the thread's whole life.
    t_driverThread = true;
    while (keepRunning()) {
        {
            Korvel::Infra::CMutexGuard guard(m_lock);
            for (auto& reactor : m_reactors) {
                reactor->dispatch(&noWait);
            }
        }
        m_tick();
        // A pause after each pass: a slow tick only delays the next poll.
        sleep(kPassPauseMs);
    }
}

} // namespace Korvel::Tou
