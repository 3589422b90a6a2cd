#include "korvel/infra/Timer.h"

#include "infra/Located.h"
#include "infra/TimerManagerInternal.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/TimerManager.h"

#include <cstdio>
#include <cstring>

namespace Korvel::Infra {

namespace {

TimerRecord* newRecord(const char* name)
{
    auto* record = new TimerRecord;
    std::snprintf(record->name, TimerRecord::nameSize, "%s", name != nullptr ? name : "");
    return record;
}

} // namespace

CTimer::CTimer(const char* name) : m_record(newRecord(name)), m_manager(nullptr) {}

CTimer::CTimer(const char* name, CTimerManager& manager)
    : m_record(newRecord(name)), m_manager(manager.internal())
{
}

CTimer::~CTimer()
{
    TimerManagerInternal* m = m_manager.load();
    if (m == nullptr) {
        delete m_record;
        return;
    }
    Stop();
    CReentrantMutexGuard guard(m->mutex());
    if (m_record->running != nullptr) {
        // Only the timer's own procedure gets here (Stop waited otherwise):
        // its pooled thread still updates the record when it returns.
        m_record->orphan = true;
    } else {
        delete m_record;
    }
}

TimerManagerInternal* CTimer::manager() const
{
    TimerManagerInternal* m = m_manager.load();
    if (m == nullptr) {
        m = TimerManagerInternal::instance();
        m_manager.store(m);
    }
    return m;
}

bool CTimer::start(const Proc& proc, unsigned int delay, unsigned int period, unsigned long param,
                   unsigned int timeout)
{
    TimerManagerInternal* m = manager();
    CReentrantMutexGuard guard(m->mutex());
    TimerRecord& r = *m_record;
    r.proc = proc;
    r.nextTime = m->time() + delay;
    r.period = period;
    r.timeout = timeout;
    r.param = param;
    r.called = false;
    r.statistics = false;
    if (r.started) {
        m->unlinkTimer(&r);
    }
    m->insertTimer(&r);
    r.started = true;
    if (delay == 0) {
        return m->handOut(&r);
    }
    return true;
}

bool CTimer::unschedule(bool runPendingOneShot)
{
    TimerManagerInternal* m = manager();
    CReentrantMutexGuard guard(m->mutex());
    TimerRecord& r = *m_record;
    if (!r.started) {
        return false;
    }
    m->unlinkTimer(&r);
    r.started = false;
    if (r.period == 0 && runPendingOneShot) {
        return m->handOut(&r);
    }
    return true;
}

bool CTimer::Stop()
{
    unschedule(false);
    TimerManagerInternal* m = manager();
    CReentrantMutexGuard guard(m->mutex());
    uint64_t waits = 0;
    while (m_record->running != nullptr && m_record->running->threadId() != currentThreadId()) {
        if (waits % 500 == 0) {
            KORVEL_PRINT_LOCATED(printInfo, this, "CTimer::Stop '%s' wait callback exit!\n", m_record->name);
        }
        ++waits;
        m->mutex().leave();
        CThread::sleep(10);
        m->mutex().enter();
    }
    return true;
}

void CTimer::setPeriod(unsigned int period)
{
    TimerManagerInternal* m = manager();
    CReentrantMutexGuard guard(m->mutex());
    TimerRecord& r = *m_record;
    const uint64_t moved = r.nextTime + period;
    // Shortened by more than the time left: due at once rather than wrapped
    // around to a time that never comes.
    r.nextTime = moved > r.period ? moved - r.period : 0;
    r.period = period;
    if (r.started) {
        m->unlinkTimer(&r);
        m->insertTimer(&r);
    }
}

const char* CTimer::getName() const
{
    return m_record->name;
}

bool CTimer::isStarted() const
{
    CReentrantMutexGuard guard(manager()->mutex());
    return m_record->started;
}

bool CTimer::isCalled() const
{
    CReentrantMutexGuard guard(manager()->mutex());
    return m_record->called;
}

bool CTimer::isRunning() const
{
    CReentrantMutexGuard guard(manager()->mutex());
    return m_record->running != nullptr;
}

void CTimer::setStatistics(bool on)
{
    CReentrantMutexGuard guard(manager()->mutex());
    m_record->statistics = on;
}

uint64_t CTimer::nextTime() const
{
    CReentrantMutexGuard guard(manager()->mutex());
    return m_record->nextTime;
}

uint64_t CTimer::totalRunTime() const
{
    CReentrantMutexGuard guard(manager()->mutex());
    return m_record->totalRunTime;
}

} // namespace Korvel::Infra
