#pragma once

#include "korvel/infra/Function.h"

#include <atomic>
#include <cstdint>

namespace Korvel::Infra {

class CTimerManager;
class TimerManagerInternal;
struct TimerRecord;

// A named one-shot or periodic timer. Its procedure runs on a pooled worker
// thread, never on the manager's; a procedure still running when its timer
// comes due again is skipped, not queued.
//
// Stop the timer (or destroy it) before its manager goes. A procedure may
// start, stop or re-period timers, its own included: Stop from inside the
// procedure does not wait for itself.
class CTimer
{
public:
    using Proc = TFunction1<void, unsigned long>;

    // name: its first 31 characters are kept. Served by the process-wide
    // manager, fetched on the first operation.
    explicit CTimer(const char* name);
    // Served by the given manager instead (one with a clock of its own).
    CTimer(const char* name, CTimerManager& manager);
    virtual ~CTimer();

    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Due delay ms after the manager's last tick, then every period ms (0: once).
    // A delay of 0 hands the procedure out during the call; the result is then
    // whether it was handed out. Statistics are switched off.
    bool start(const Proc& proc, unsigned int delay, unsigned int period = 0, unsigned long param = 0,
               unsigned int timeout = 0);
    // Takes the timer out of the schedule without waiting; false when it was
    // not scheduled. A pending one-shot is handed out at once when asked.
    bool unschedule(bool runPendingOneShot = false);
    // unschedule, then waits for a running procedure (unless called from it).
    bool Stop();
    // Moves the next time by the difference between the new and old period.
    void setPeriod(unsigned int period);

    const char* getName() const;
    bool isStarted() const;
    // A one-shot run has been handed out.
    bool isCalled() const;
    // The procedure is running now.
    bool isRunning() const;
    void setStatistics(bool on);
    // The manager time after which the timer is due.
    uint64_t nextTime() const;
    // Microseconds the procedure has run while statistics were on.
    uint64_t totalRunTime() const;

private:
    TimerManagerInternal* manager() const;

    TimerRecord* m_record;
    mutable std::atomic<TimerManagerInternal*> m_manager;
};

} // namespace Korvel::Infra
