#pragma once

#include "korvel/infra/Function.h"

#include <cstdint>

namespace Korvel::Infra {

class TimerManagerInternal;

// The public face of a timer manager: one thread ("TimerManager") that wakes
// every 10 ms and hands every due timer to a pooled "[Pooled]" thread.
class CTimerManager
{
public:
    // The process-wide manager over the monotonic clock; its thread starts on
    // first use and lives until the process ends.
    static CTimerManager* instance();

    // A manager of its own that reads the time from clock and moves only when
    // tick() is called: timer tests move time instead of sleeping. Destroy
    // its timers first.
    explicit CTimerManager(const TFunction0<uint64_t>& clock);
    ~CTimerManager();

    CTimerManager(const CTimerManager&) = delete;
    CTimerManager& operator=(const CTimerManager&) = delete;

    // The timer dump, at info level.
    void printTimers();
    // Idle pooled threads kept beyond this count are stopped (0 or below: no limit).
    bool setIdleThreadLimit(int limit);
    // One pass of the manager: read the clock, hand out what is due.
    void tick();
    int idleThreadCount();

    TimerManagerInternal* internal() const { return m_internal; }

private:
    explicit CTimerManager(TimerManagerInternal* internal);

    TimerManagerInternal* m_internal;
    bool m_owned;
};

} // namespace Korvel::Infra
