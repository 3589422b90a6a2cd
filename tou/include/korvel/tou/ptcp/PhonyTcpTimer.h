#pragma once

#include <cstdint>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"
#include "korvel/tou/ptcp/DeferredCalls.h"

namespace Korvel::Tou {

// The process-wide thread "Phony Tcp Timer": every 10 ms it calls each active
// slot of a 32-slot table with the millisecond clock.
class CPhonyTcpTimer : public Infra::CThread
{
public:
    typedef Infra::TFunction1<void, uint64_t> Proc;
    enum
    {
        kSlots = 32,
        kTickMs = 10
    };
    enum Position
    {
        positionFirstFree = 0,
        positionLast = 1,
        positionFirst = 2
    };
    enum AddResult
    {
        addDuplicate = -2,
        addFull = -3,
        addEmpty = -4,
        addInvalid = -5
    };

    // Created on first use and never destroyed: threads that live until the
    // process ends must never meet a dead object.
    static CPhonyTcpTimer* instance();

    // False when the table has no free slot or the callback is unusable: a
    // connection that cannot be clocked must not start.
    bool add(const Proc& proc);
    bool remove(const Proc& proc);
    // For the reactor thread, which must not wait for a whole pass while it
    // holds the reactor's lock: only for the slot's running call to end.
    bool removeAndWait(const Proc& proc);

    // The table itself: the new active count, or a negative AddResult.
    int addSlot(const Proc& proc, int position);
    // The new active count, -1 when nothing matched, -4 for an empty callback.
    int removeSlot(const Proc& proc, bool wait);
    int activeCount();
    uint32_t lastDuration(const Proc& proc);

    // A connection closed on one of the two PhonyTcp threads is deleted by this
    // call at the start of the next pass, once no callback of it is on any stack.
    void deferDelete(const CDeferredCalls::Call& deletion);
    bool isTimerThread() const;

    ~CPhonyTcpTimer() override;

private:
    CPhonyTcpTimer();
    void threadProc() override;
    void runTable(uint64_t now);

    struct Slot
    {
        Proc proc;
        int active = 0;
        uint8_t running = 0;
        uint32_t duration = 0;
    };

    Slot m_slots[kSlots];
    int m_active;
    int m_runningThread;
    Infra::CMutex m_tableMutex;
    Infra::CMutex m_outerMutex;
    CDeferredCalls m_deferred;
};

} // namespace Korvel::Tou
