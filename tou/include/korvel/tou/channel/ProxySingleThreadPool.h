#pragma once

#include <atomic>

#include "korvel/tou/channel/ProxySingleThread.h"

namespace Korvel::Tou {

// The worker threads that pump the sessions of every proxy channel.
class CProxySingleThreadPool
{
public:
    // The process-wide pool, built with threadCount threads on the first call
    // (later counts are ignored) and never destroyed.
    static CProxySingleThreadPool* getInstance(int threadCount);

    // A pool of its own, at least one thread; stops them when destroyed.
    explicit CProxySingleThreadPool(int threadCount);
    ~CProxySingleThreadPool();

    CProxySingleThreadPool(const CProxySingleThreadPool&) = delete;
    CProxySingleThreadPool& operator=(const CProxySingleThreadPool&) = delete;

    // To the thread with the fewest tasks; ties go to the lowest index.
    void addTask(const ProxyTask& task);
    // True when some thread held an equal task and dropped it. A task may
    // remove tasks of its own thread, never of another one (that would take
    // two task locks in either order).
    bool removeTask(const ProxyTask& task);

    int threadCount() const { return m_threadCount; }
    // The number of tasks of thread index, -1 for no such thread.
    int taskCount(int index);

private:
    int m_threadCount;
    CProxySingleThread* m_threads;

    static std::atomic<CProxySingleThreadPool*> s_instance;
};

} // namespace Korvel::Tou
