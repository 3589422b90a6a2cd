#include "EventProcList.h"

#include "korvel/infra/Thread.h"
#include "korvel/infra/Time.h"

namespace Korvel::NATTraver {

int CEventProcList::attach(const EventProc& proc)
{
    Infra::CMutexGuard guard(m_mutex);
    m_procs.push_back(proc);
    return static_cast<int>(m_procs.size());
}

void CEventProcList::runPass(uint64_t now)
{
    Infra::CMutexGuard guard(m_mutex);
    for (auto it = m_procs.begin(); it != m_procs.end();) {
        if ((*it)(now)) {
            ++it;
        } else {
            it = m_procs.erase(it);
        }
    }
}

int CEventProcList::count()
{
    Infra::CMutexGuard guard(m_mutex);
    return static_cast<int>(m_procs.size());
}

void CEventProcList::clear()
{
    Infra::CMutexGuard guard(m_mutex);
    m_procs.clear();
}

void runEventLoop(Infra::CThread& thread, CEventProcList& procs)
{
    while (thread.keepRunning()) {
        procs.runPass(Infra::monotonicMilliseconds());
        Infra::CThread::sleep(10);
    }
}

} // namespace Korvel::NATTraver
