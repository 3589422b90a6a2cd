#include "korvel/component/StatusProcList.h"

#include "korvel/infra/Time.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Korvel::Component {

namespace {

// The lists whose invoke runs on this thread, innermost last: a detach that
// waits for its entry to finish must not wait for its own caller.
thread_local std::vector<const StatusProcList*> t_invoking;

} // namespace

StatusProcList::StatusProcList(int capacity)
    : m_capacity(capacity), m_count(0), m_slots(static_cast<size_t>(capacity > 0 ? capacity : 0)), m_nextId(1)
{
}

int StatusProcList::findSlot(uint64_t id) const
{
    for (int i = 0; i < m_capacity; ++i) {
        if (m_slots[i].state == 1 && m_slots[i].id == id) {
            return i;
        }
    }
    return -1;
}

bool StatusProcList::isAttachedLocked(const Proc& proc) const
{
    for (const Entry& entry : m_slots) {
        if (entry.state == 1 && entry.proc == proc) {
            return true;
        }
    }
    return false;
}

bool StatusProcList::insideInvoke() const
{
    return std::find(t_invoking.begin(), t_invoking.end(), this) != t_invoking.end();
}

int StatusProcList::attach(const Proc& proc, int position)
{
    if (proc.empty()) {
        return -4;
    }
    if (proc.kind() == Infra::functionInvalid) {
        return -5;
    }
    Infra::CMutexGuard guard(m_mutex);
    if (isAttachedLocked(proc)) {
        return -2;
    }

    int slot = -1;
    if (position == 0) {
        for (int i = 0; i < m_capacity && slot < 0; ++i) {
            if (m_slots[i].state == 0) {
                slot = i;
            }
        }
        if (slot < 0) {
            return -3;
        }
    } else if (position == 1) {
        int freeSlot = -1;
        for (int i = m_capacity - 1; i >= 0 && freeSlot < 0; --i) {
            if (m_slots[i].state == 0) {
                freeSlot = i;
            }
        }
        if (freeSlot < 0) {
            return -3;
        }
        for (int i = freeSlot; i + 1 < m_capacity; ++i) {
            m_slots[i] = m_slots[i + 1];
        }
        slot = m_capacity - 1;
    } else if (position == 2) {
        int freeSlot = -1;
        for (int i = 0; i < m_capacity && freeSlot < 0; ++i) {
            if (m_slots[i].state == 0) {
                freeSlot = i;
            }
        }
        if (freeSlot < 0) {
            return -3;
        }
        for (int i = freeSlot; i > 0; --i) {
            m_slots[i] = m_slots[i - 1];
        }
        slot = 0;
    } else {
        return -3;
    }

    Entry& entry = m_slots[slot];
    entry.proc = proc;
    entry.state = 1;
    entry.running = 0;
    entry.durationUs = 0;
    entry.id = m_nextId++;
    return ++m_count;
}

int StatusProcList::detach(const Proc& proc, bool wait)
{
    if (proc.empty()) {
        return -4;
    }
    Infra::CMutexGuard guard(m_mutex);
    bool freed = false;
    for (int i = 0; i < m_capacity; ++i) {
        if (m_slots[i].state != 1 || !(m_slots[i].proc == proc)) {
            continue;
        }
        if (wait && !insideInvoke()) {
            const uint64_t id = m_slots[i].id;
            int slot = i;
            while (slot >= 0 && m_slots[slot].running != 0) {
                m_mutex.leave();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                m_mutex.enter();
                // Attaches move entries while we sleep: find ours again.
                slot = findSlot(id);
            }
            if (slot < 0) {
                // Another thread detached it meanwhile; look again from the start.
                i = -1;
                continue;
            }
            i = slot;
        }
        Entry& entry = m_slots[i];
        entry.proc.reset();
        entry.state = 0;
        entry.running = 0;
        entry.id = 0;
        --m_count;
        freed = true;
        // A procedure of the invalid kind matches every entry with its code
        // and object, whatever their kind: it frees them all.
        if (proc.kind() != Infra::functionInvalid) {
            return m_count;
        }
    }
    return freed ? m_count : -1;
}

bool StatusProcList::isAttached(const Proc& proc)
{
    Infra::CMutexGuard guard(m_mutex);
    return isAttachedLocked(proc);
}

void StatusProcList::invoke(void* customData, const ClassID& classId, const TComPtr<IClient>& client,
                            IClient::Status status, int reason)
{
    std::vector<uint64_t> ids;
    {
        Infra::CMutexGuard guard(m_mutex);
        for (const Entry& entry : m_slots) {
            if (entry.state == 1) {
                ids.push_back(entry.id);
            }
        }
    }

    t_invoking.push_back(this);
    // Each entry attached when the call began runs once, wherever attaches
    // move it meanwhile; entries detached before their turn do not run.
    for (uint64_t id : ids) {
        Proc proc;
        {
            Infra::CMutexGuard guard(m_mutex);
            int slot = findSlot(id);
            if (slot < 0) {
                continue;
            }
            proc = m_slots[slot].proc;
            ++m_slots[slot].running;
        }
        const uint64_t start = Infra::monotonicMicroseconds();
        proc(customData, classId, client, status, reason);
        const uint64_t end = Infra::monotonicMicroseconds();
        {
            Infra::CMutexGuard guard(m_mutex);
            int slot = findSlot(id);
            if (slot >= 0) {
                --m_slots[slot].running;
                m_slots[slot].durationUs = end >= start ? static_cast<uint32_t>(end - start) : 1;
            }
        }
    }
    t_invoking.pop_back();
}

int StatusProcList::count()
{
    Infra::CMutexGuard guard(m_mutex);
    return m_count;
}

uint32_t StatusProcList::durationAt(int slot)
{
    Infra::CMutexGuard guard(m_mutex);
    return slot >= 0 && slot < m_capacity ? m_slots[slot].durationUs : 0;
}

} // namespace Korvel::Component
