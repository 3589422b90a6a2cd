#include "korvel/tou/channel/ProxySingleThread.h"

namespace Korvel::Tou {

CProxySingleThread::CProxySingleThread() : CProxySingleThread("ProxyChannel Thread")
{
    CreateThread();
}

CProxySingleThread::CProxySingleThread(const char* name) : CThread(name, 64), m_taskCount(0), m_inPass(false)
{
}

CProxySingleThread::~CProxySingleThread()
{
    // The body must leave before the list and the lock it uses go away.
    DestroyThread();
}

int CProxySingleThread::taskCount()
{
    Korvel::Infra::CMutexGuard guard(m_taskLock);
    return m_taskCount;
}

void CProxySingleThread::addTask(const ProxyTask& task)
{
    Korvel::Infra::CMutexGuard guard(m_taskLock);
    // Appending leaves the iterator of a running pass valid.
    m_tasks.push_back(Entry{task, false});
    ++m_taskCount;
}

bool CProxySingleThread::removeTask(const ProxyTask& task)
{
    // Another thread waits here for the running pass to end; this thread's
    // own tasks get through the recursive lock while the pass walks the list.
    Korvel::Infra::CMutexGuard guard(m_taskLock);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (it->dropped || !(it->task == task)) {
            continue;
        }
        if (m_inPass) {
            it->dropped = true;
        } else {
            m_tasks.erase(it);
        }
        --m_taskCount;
        return true;
    }
    return false;
}

void CProxySingleThread::runPass()
{
    Korvel::Infra::CMutexGuard guard(m_taskLock);
    m_inPass = true;
    for (auto& entry : m_tasks) {
        if (entry.dropped) {
            continue;
        }
        // The task may remove itself and still answer false: count it once.
        if (!entry.task() && !entry.dropped) {
            entry.dropped = true;
            --m_taskCount;
        }
    }
    m_inPass = false;
    m_tasks.remove_if([](const Entry& entry) { return entry.dropped; });
}

void CProxySingleThread::threadProc()
{
    while (keepRunning()) {
        runPass();
        // A pause after each pass, not a fixed period.
        sleep(kPassPauseMs);
    }
}

} // namespace Korvel::Tou
