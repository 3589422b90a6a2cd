#pragma once

#include "korvel/nattraver/NATEventDriver.h"

#include "korvel/infra/Mutex.h"

#include <cstdint>
#include <list>

namespace Korvel::NATTraver {

// The guarded procedure list both event drivers poll.
class CEventProcList
{
public:
    typedef CNATEventDriver::EventProc EventProc;

    // Appends under the lock; the new number of procedures.
    int attach(const EventProc& proc);
    // Calls every procedure, in attach order, with the same time, and drops
    // those that report they are finished.
    void runPass(uint64_t now);
    int count();
    void clear();

private:
    Infra::CMutex m_mutex;
    std::list<EventProc> m_procs;
};

// The loop of a driver thread: one pass, then 10 ms of sleep, while it runs.
void runEventLoop(Infra::CThread& thread, CEventProcList& procs);

} // namespace Korvel::NATTraver
