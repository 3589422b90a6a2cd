#include "korvel/tou/proxy/HandlerGate.h"

#include <map>

namespace Korvel::Tou {

namespace {

// Who waits for whose handler: a closing thread, by the thread of the call
// it waits for. A thread waits for one call at a time, and runs at most one
// (each client has its own thread), so a runner's thread names its call.
// Never destroyed, since a late release may still run while static objects
// go at exit.
struct WaitRecord
{
    std::mutex lock;
    std::map<std::thread::id, std::thread::id> waitsFor;
};

WaitRecord& waitRecord()
{
    static WaitRecord* const record = new WaitRecord;
    return *record;
}

// Whether `runner` waits, itself or through a chain of others, for `waiter`;
// with the record's lock held.
bool waitsForThread(const std::map<std::thread::id, std::thread::id>& waitsFor, std::thread::id runner,
                    std::thread::id waiter)
{
    // A chain has no cycle but the one looked for: each waiter entered it
    // only after this same look found none.
    for (auto next = waitsFor.find(runner); next != waitsFor.end(); next = waitsFor.find(next->second)) {
        if (next->second == waiter) {
            return true;
        }
    }
    return false;
}

} // namespace

bool CHandlerGate::enter()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        return false;
    }
    m_running = true;
    m_runner = std::this_thread::get_id();
    return true;
}

void CHandlerGate::leave()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = false;
    // The threads that waited for this call wait no more from now on, not
    // from when they wake: a look in between would find a cycle that is gone.
    WaitRecord& record = waitRecord();
    {
        std::lock_guard<std::mutex> recordGuard(record.lock);
        std::erase_if(record.waitsFor, [this](const auto& wait) { return wait.second == m_runner; });
    }
    m_left.notify_all();
}

void CHandlerGate::close()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_closed = true;
    if (!m_running) {
        return;
    }
    const std::thread::id self = std::this_thread::get_id();
    if (m_runner == self) {
        // A handler that releases its own client: the call ends as the
        // release returns to it.
        return;
    }
    WaitRecord& record = waitRecord();
    {
        std::lock_guard<std::mutex> recordGuard(record.lock);
        if (waitsForThread(record.waitsFor, m_runner, self)) {
            // The call goes on after this release; it began before it.
            return;
        }
        record.waitsFor[self] = m_runner;
    }
    // (leave() takes the entry out.)
    ++m_waiters;
    m_left.wait(guard, [this] { return !m_running; });
    --m_waiters;
}

bool CHandlerGate::closed()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_closed;
}

unsigned CHandlerGate::waiters()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiters;
}

} // namespace Korvel::Tou
