#pragma once

#include "korvel/component/Client.h"
#include "korvel/infra/Mutex.h"

#include <cstdint>
#include <vector>

namespace Korvel::Component {

// The status procedures of one client, in a fixed number of slots. Procedures
// run with the list's mutex released, so a procedure may attach or detach.
class StatusProcList
{
public:
    typedef IClient::StatusProc Proc;

    explicit StatusProcList(int capacity);

    StatusProcList(const StatusProcList&) = delete;
    StatusProcList& operator=(const StatusProcList&) = delete;

    // Position 0 takes the first free slot; 1 the free slot nearest the end,
    // moving the entries behind it forward; 2 the first free slot, moving the
    // entries before it back and taking slot 0. Returns the new count or -4
    // (empty), -5 (invalid), -2 (already attached), -3 (no room or bad position).
    int attach(const Proc& proc, int position);
    // Returns the new count, -4 for an empty procedure, -1 when none matched.
    // With wait, returns only once no call of the entry is running, except on
    // a thread that is inside this list's invoke.
    int detach(const Proc& proc, bool wait);
    bool isAttached(const Proc& proc);
    void invoke(void* customData, const ClassID& classId, const TComPtr<IClient>& client,
                IClient::Status status, int reason);

    int count();
    int capacity() const { return m_capacity; }
    // The last call's duration of the entry in a slot, in microseconds.
    uint32_t durationAt(int slot);

private:
    struct Entry
    {
        Proc proc;
        uint32_t state = 0; // 0 free, 1 attached
        int running = 0;    // calls of this entry in progress
        uint32_t durationUs = 0;
        // Entries move between slots while their calls run: calls and
        // detaches find their entry again by this id, never by the slot.
        uint64_t id = 0;
    };

    int findSlot(uint64_t id) const;
    bool isAttachedLocked(const Proc& proc) const;
    bool insideInvoke() const;

    const int m_capacity;
    int m_count;
    std::vector<Entry> m_slots;
    uint64_t m_nextId;
    Infra::CMutex m_mutex;
};

} // namespace Korvel::Component
