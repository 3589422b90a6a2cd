#include "korvel/infra/TimerManager.h"

#include "infra/IntrusiveList.h"
#include "infra/Located.h"
#include "infra/TimerManagerInternal.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"

#include <cinttypes>
#include <string>
#include <vector>

namespace Korvel::Infra {

CTimerThread::CTimerThread(TimerManagerInternal* manager) : CThread("[Pooled]", 64, 0, 0), m_manager(manager)
{
}

CTimerThread::~CTimerThread()
{
    finish();
}

void CTimerThread::finish()
{
    quit = true;
    semaphore.post();
    // The body may leave on the quit flag before any stop request reaches it;
    // that is the normal way out here, not a second stop to warn about.
    stopAndWait();
}

void CTimerThread::threadProc()
{
    while (keepRunning()) {
        semaphore.pend();
        if (quit) {
            return;
        }
        const uint64_t started = statistics ? monotonicMicroseconds() : 0;
        proc(param);
        setTimeout(0);
        rename("[Pooled]");
        {
            CReentrantMutexGuard guard(m_manager->mutex());
            if (statistics) {
                record->totalRunTime += monotonicMicroseconds() - started;
            }
            record->running = nullptr;
            if (record->orphan) {
                delete record;
            }
            record = nullptr;
        }
        m_manager->putTimerThread(this);
    }
}

TimerManagerInternal* TimerManagerInternal::instance()
{
    // Never destroyed: its thread and pooled threads live until the process ends.
    static TimerManagerInternal* const manager = [] {
        auto* m = new TimerManagerInternal(TFunction0<uint64_t>(&monotonicMilliseconds), false);
        m->CreateThread();
        return m;
    }();
    return manager;
}

TimerManagerInternal::TimerManagerInternal(const TFunction0<uint64_t>& clock, bool manual)
    : CThread("TimerManager", 1, 0, 0), m_clock(clock), m_manual(manual), m_time(clock())
{
}

TimerManagerInternal::~TimerManagerInternal()
{
    if (!hasExited()) {
        DestroyThread();
    }
    // A procedure still running would return to a pool that is gone: wait
    // for every pooled thread to come back first.
    uint64_t waits = 0;
    for (;;) {
        int running;
        {
            CReentrantMutexGuard guard(m_mutex);
            running = m_threadCount - m_idleCount;
        }
        if (running <= 0) {
            break;
        }
        if (waits++ % 500 == 0) {
            KORVEL_PRINT_LOCATED(printInfo, this, "TimerManagerInternal waits for %d running procedures\n",
                                 running);
        }
        sleep(10);
    }
    CTimerThread* idle;
    {
        CReentrantMutexGuard guard(m_mutex);
        idle = m_idleHead;
        m_idleHead = nullptr;
        m_idleCount = 0;
        m_threadCount = 0;
    }
    while (idle != nullptr) {
        CTimerThread* next = idle->nextIdle;
        idle->finish();
        delete idle;
        idle = next;
    }
}

void TimerManagerInternal::threadProc()
{
    while (keepRunning()) {
        sleep(10);
        tick();
    }
}

void TimerManagerInternal::tick()
{
    CReentrantMutexGuard guard(m_mutex);
    const uint64_t old = m_time;
    m_time = m_clock();
    if (!m_manual) {
        setTimeoutAt(10000, m_time);
    }
    if (m_time == old) {
        return;
    }
    KORVEL_ASSERT(m_time > old);
    while (m_head != nullptr && m_head->nextTime < m_time) {
        handOut(m_head);
    }
}

void TimerManagerInternal::insertTimer(TimerRecord* record)
{
    // Ordered by next time; in front of timers with the same time.
    TimerRecord* prev = nullptr;
    TimerRecord* at = m_head;
    while (at != nullptr && at->nextTime < record->nextTime) {
        prev = at;
        at = at->next;
    }
    record->prev = prev;
    record->next = at;
    if (at != nullptr) {
        at->prev = record;
    }
    if (prev != nullptr) {
        prev->next = record;
    } else {
        m_head = record;
    }
}

void TimerManagerInternal::unlinkTimer(TimerRecord* record)
{
    unlinkNode(m_head, record);
}

bool TimerManagerInternal::handOut(TimerRecord* record)
{
    if (record->started) {
        unlinkTimer(record);
    }
    if (record->period != 0) {
        // The first point of the schedule after now: missed periods are not
        // made up.
        if (record->nextTime <= m_time) {
            record->nextTime += ((m_time - record->nextTime) / record->period + 1) * record->period;
        }
        insertTimer(record);
        record->started = true;
    } else {
        record->started = false;
        record->called = true;
    }
    if (record->running != nullptr) {
        return false;
    }
    record->runStart = m_time;
    CTimerThread* thread = takeTimerThread();
    if (thread == nullptr) {
        return false;
    }
    record->running = thread;
    thread->rename(record->name);
    thread->setTimeout(record->timeout);
    thread->proc = record->proc;
    thread->param = record->param;
    thread->statistics = record->statistics;
    thread->record = record;
    thread->semaphore.post();
    return true;
}

CTimerThread* TimerManagerInternal::takeTimerThread()
{
    CReentrantMutexGuard guard(m_mutex);
    if (m_idleHead != nullptr) {
        CTimerThread* thread = m_idleHead;
        m_idleHead = thread->nextIdle;
        thread->nextIdle = nullptr;
        --m_idleCount;
        return thread;
    }
    auto* thread = new CTimerThread(this);
    if (!thread->CreateThread()) {
        delete thread;
        return nullptr;
    }
    ++m_threadCount;
    return thread;
}

void TimerManagerInternal::putTimerThread(CTimerThread* pThread)
{
    KORVEL_ASSERT(pThread);
    std::vector<CTimerThread*> cut;
    {
        CReentrantMutexGuard guard(m_mutex);
        pThread->nextIdle = m_idleHead;
        m_idleHead = pThread;
        ++m_idleCount;
        if (m_idleLimit > 0 && m_idleLimit < m_idleCount) {
            CTimerThread* last = m_idleHead;
            for (int kept = 1; kept < m_idleLimit; ++kept) {
                last = last->nextIdle;
            }
            for (CTimerThread* t = last->nextIdle; t != nullptr; t = t->nextIdle) {
                cut.push_back(t);
            }
            last->nextIdle = nullptr;
            m_idleCount = m_idleLimit;
            m_threadCount -= static_cast<int>(cut.size());
        }
    }
    // Stopped outside the lock: each waits for its thread to leave.
    for (CTimerThread* t : cut) {
        t->finish();
        delete t;
    }
}

void TimerManagerInternal::printTimers()
{
    CReentrantMutexGuard guard(m_mutex);
    printInfo("Timers: ( %" PRIu64 " Milli-Seconds Elapsed )\n", m_time);
    printInfo("            Name            NextTime RunningTime Period   Used/Timeout State\n");
    printInfo("%s\n", std::string(76, '_').c_str());
    for (TimerRecord* r = m_head; r != nullptr; r = r->next) {
        const int used = r->running != nullptr ? static_cast<int>(m_time - r->runStart) : 0;
        printInfo("%24s %11" PRIu64 " %11" PRIu64 " %6u %6d/%6u %s\n", r->name, r->nextTime,
                  r->totalRunTime / 1000, r->period, used, r->timeout,
                  r->running != nullptr ? "Running" : "Idle");
    }
    printInfo("\n");
}

bool TimerManagerInternal::setIdleThreadLimit(int limit)
{
    CReentrantMutexGuard guard(m_mutex);
    m_idleLimit = limit;
    return true;
}

int TimerManagerInternal::idleThreadCount()
{
    CReentrantMutexGuard guard(m_mutex);
    return m_idleCount;
}

CTimerManager::CTimerManager(TimerManagerInternal* internal) : m_internal(internal), m_owned(false)
{
    KORVEL_PRINT_LOCATED(printTrace, this, "CTimerManager::CTimerManager()>>>>>>>>>\n");
}

CTimerManager::CTimerManager(const TFunction0<uint64_t>& clock)
    : m_internal(new TimerManagerInternal(clock, true)), m_owned(true)
{
    KORVEL_PRINT_LOCATED(printTrace, this, "CTimerManager::CTimerManager()>>>>>>>>>\n");
}

CTimerManager::~CTimerManager()
{
    if (m_owned) {
        delete m_internal;
    }
}

CTimerManager* CTimerManager::instance()
{
    static CTimerManager* const manager = new CTimerManager(TimerManagerInternal::instance());
    return manager;
}

void CTimerManager::printTimers()
{
    m_internal->printTimers();
}

bool CTimerManager::setIdleThreadLimit(int limit)
{
    return m_internal->setIdleThreadLimit(limit);
}

void CTimerManager::tick()
{
    m_internal->tick();
}

int CTimerManager::idleThreadCount()
{
    return m_internal->idleThreadCount();
}

} // namespace Korvel::Infra
