#pragma once

#include "korvel/infra/ReentrantMutex.h"
#include "korvel/infra/Semaphore.h"
#include "korvel/infra/Thread.h"
#include "korvel/infra/Timer.h"

#include <atomic>
#include <cstdint>

namespace Korvel::Infra {

class CTimerThread;

// One per CTimer; every field is guarded by its manager's lock.
struct TimerRecord
{
    static constexpr size_t nameSize = 32; // at most 31 characters kept

    uint64_t totalRunTime = 0; // microseconds, summed while statistics are on
    uint64_t nextTime = 0;
    uint64_t runStart = 0;
    unsigned int period = 0;
    unsigned int timeout = 0;
    CTimer::Proc proc;
    unsigned long param = 0;
    char name[nameSize] = {};
    bool started = false;
    bool called = false;
    TimerRecord* prev = nullptr;
    TimerRecord* next = nullptr;
    CTimerThread* running = nullptr;
    bool statistics = false;
    // The CTimer went away while its procedure ran (it was destroyed by that
    // procedure): the pooled thread frees the record when it comes back.
    bool orphan = false;
};

// A pooled worker that runs one procedure per unit of its semaphore.
class CTimerThread : public CThread
{
public:
    explicit CTimerThread(TimerManagerInternal* manager);
    ~CTimerThread() override;

    // Set under the manager's lock before the semaphore is posted.
    CTimer::Proc proc;
    unsigned long param = 0;
    TimerRecord* record = nullptr;
    bool statistics = false;
    CSemaphore semaphore{0};
    CTimerThread* nextIdle = nullptr;
    std::atomic<bool> quit{false};

    // Asks an idle thread to end and waits for it.
    void finish();

protected:
    void threadProc() override;

private:
    TimerManagerInternal* m_manager;
};

class TimerManagerInternal : public CThread
{
public:
    static TimerManagerInternal* instance();

    // manual: no thread of its own; time moves only through tick().
    TimerManagerInternal(const TFunction0<uint64_t>& clock, bool manual);
    ~TimerManagerInternal() override;

    CReentrantMutex& mutex() { return m_mutex; }
    uint64_t time() const { return m_time; } // under the lock

    void tick();
    void insertTimer(TimerRecord* record);
    void unlinkTimer(TimerRecord* record);
    // Hands a due timer to a pooled thread; false when its procedure is still
    // running (the run is skipped) or no thread could be had.
    bool handOut(TimerRecord* record);
    CTimerThread* takeTimerThread();
    void putTimerThread(CTimerThread* pThread);

    void printTimers();
    bool setIdleThreadLimit(int limit);
    int idleThreadCount();

protected:
    void threadProc() override;

private:
    TFunction0<uint64_t> m_clock;
    bool m_manual;
    CTimerThread* m_idleHead = nullptr;
    uint64_t m_time = 0;
    TimerRecord* m_head = nullptr;
    CReentrantMutex m_mutex;
    int m_idleLimit = -1;
    int m_idleCount = 0;
    int m_threadCount = 0; // pooled threads alive, idle or not
};

} // namespace Korvel::Infra
