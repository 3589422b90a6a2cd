#include "korvel/infra/ThreadManager.h"

#include "infra/IntrusiveList.h"
#include "infra/ThreadInternal.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"

#include <cstdio>
#include <vector>

namespace Korvel::Infra {

// Singletons of the registry are never destroyed: threads that live until the
// process ends still unregister themselves after the exit handlers have run.
ThreadManagerInternal* ThreadManagerInternal::instance()
{
    static ThreadManagerInternal* const manager = new ThreadManagerInternal;
    return manager;
}

void ThreadManagerInternal::add(ThreadRecord* record)
{
    CMutexGuard guard(m_mutex);
    record->prev = nullptr;
    record->next = m_head;
    if (m_head != nullptr) {
        m_head->prev = record;
    }
    m_head = record;
}

void ThreadManagerInternal::remove(ThreadRecord* record)
{
    CMutexGuard guard(m_mutex);
    unlinkNode(m_head, record);
}

ThreadRecord* ThreadManagerInternal::find(int threadId)
{
    for (ThreadRecord* r = m_head; r != nullptr; r = r->next) {
        if (r->threadId.load() == threadId) {
            return r;
        }
    }
    return nullptr;
}

void ThreadManagerInternal::markMainThread()
{
    CMutexGuard guard(m_mutex);
    m_mainThreadId = currentThreadId();
}

void ThreadManagerInternal::printThreads()
{
    std::vector<std::string> lines;
    int mainId;
    {
        CMutexGuard guard(m_mutex);
        mainId = m_mainThreadId;
        const uint64_t now = monotonicMilliseconds();
        for (ThreadRecord* r = m_head; r != nullptr; r = r->next) {
            CMutexGuard recordGuard(r->mutex);
            char line[128];
            std::snprintf(line, sizeof(line), "%24s   %8d  %3d  %s\n", r->name, r->threadId.load(),
                          r->priority, r->timedOut(now) ? "Timeout" : "Normal");
            lines.emplace_back(line);
        }
    }
    // Printed after the registry's lock is released: logging never runs under it.
    printInfo("Threads:\n");
    printInfo("               Name            TID  Prior State\n");
    printInfo("%s\n", std::string(55, '_').c_str());
    printInfo("%24s   %8d  %3d  %s\n", "Main", mainId, 64, "Normal");
    for (const std::string& line : lines) {
        printInfo("%s", line.c_str());
    }
    printInfo("\n");
}

bool ThreadManagerInternal::hasThread(int threadId)
{
    CMutexGuard guard(m_mutex);
    return find(threadId) != nullptr;
}

bool ThreadManagerInternal::getThreadName(int threadId, std::string& name)
{
    CMutexGuard guard(m_mutex);
    ThreadRecord* r = find(threadId);
    if (r == nullptr) {
        return false;
    }
    CMutexGuard recordGuard(r->mutex);
    name = r->name;
    return true;
}

bool ThreadManagerInternal::getTimeoutThreads(std::string& names)
{
    names.clear();
    bool any = false;
    CMutexGuard guard(m_mutex);
    const uint64_t now = monotonicMilliseconds();
    for (ThreadRecord* r = m_head; r != nullptr; r = r->next) {
        CMutexGuard recordGuard(r->mutex);
        if (r->timedOut(now)) {
            // Wide enough for any thread id with its parentheses.
            char id[16];
            std::snprintf(id, sizeof(id), "(%d)", r->threadId.load());
            names += r->name;
            names += id;
            any = true;
        }
    }
    return any;
}

bool ThreadManagerInternal::setCallerTimeout(unsigned int ms)
{
    CMutexGuard guard(m_mutex);
    ThreadRecord* r = find(currentThreadId());
    if (r == nullptr) {
        return false;
    }
    CMutexGuard recordGuard(r->mutex);
    r->deadline.store(ms != 0 ? monotonicMilliseconds() + ms : 0);
    return true;
}

CThreadManager::CThreadManager() : m_internal(ThreadManagerInternal::instance()) {}

CThreadManager* CThreadManager::instance()
{
    static CThreadManager* const manager = new CThreadManager;
    return manager;
}

void CThreadManager::printThreads()
{
    m_internal->printThreads();
}

bool CThreadManager::hasThread(int threadId)
{
    return m_internal->hasThread(threadId);
}

bool CThreadManager::getThreadName(int threadId, std::string& name)
{
    return m_internal->getThreadName(threadId, name);
}

bool CThreadManager::getTimeoutThreads(std::string& names)
{
    return m_internal->getTimeoutThreads(names);
}

void CThreadManager::markMainThread()
{
    m_internal->markMainThread();
}

} // namespace Korvel::Infra
