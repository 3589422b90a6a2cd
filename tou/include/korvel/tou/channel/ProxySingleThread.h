#pragma once

#include <list>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"

namespace Korvel::Tou {

// A task returns true to stay registered, false to be dropped.
using ProxyTask = Korvel::Infra::TFunction0<bool>;

// One "ProxyChannel Thread": every 10 ms after the previous pass it runs its
// tasks in registration order, all under the task lock, so a task is never
// taken away while it runs.
class CProxySingleThread : public Korvel::Infra::CThread
{
public:
    static constexpr unsigned kPassPauseMs = 10;

    // Starts the thread at once.
    CProxySingleThread();
    // Stops the thread and waits for its pass to end.
    ~CProxySingleThread() override;

    int taskCount();
    void addTask(const ProxyTask& task);
    // False when no equal task is registered. Waits for a running pass.
    bool removeTask(const ProxyTask& task);

protected:
    // A thread of the same kind under another name. Not started: the most
    // derived constructor starts it, so the body never runs on a half-built object.
    explicit CProxySingleThread(const char* name);

    void threadProc() override;

private:
    struct Entry
    {
        ProxyTask task;
        // Set when the task is taken away during a pass on this thread; the
        // entry is erased once the pass no longer walks the list.
        bool dropped;
    };

    void runPass();

    std::list<Entry> m_tasks;
    int m_taskCount;
    bool m_inPass;
    Korvel::Infra::CMutex m_taskLock;
};

} // namespace Korvel::Tou
