#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Korvel::Tou {

// The door between one client's thread and the application's handler. The
// thread passes it for each handler call; a release closes it, so that no
// call begins after the release returns: the look at the closed mark and the
// "a call has begun" mark are one step under the gate's lock, and closing
// waits for a call that has begun (it may not have reached the application's
// code yet). The lock is never held while the handler runs.
//
// A close may not wait where the call it would wait for is waiting for the
// closing thread: a handler that releases its own client, or two (or more)
// handlers that release each other's clients. A process-wide record of who
// waits for whose handler finds those cycles; the look and the entry are one
// step under its lock, so two handlers cannot both decide to wait.
class CHandlerGate
{
public:
    CHandlerGate() = default;
    CHandlerGate(const CHandlerGate&) = delete;
    CHandlerGate& operator=(const CHandlerGate&) = delete;

    // On the client's thread, before a handler call: false once the gate is
    // closed (no call may begin); true when the call has begun, to be ended
    // by leave().
    bool enter();
    void leave();

    // No call begins any more. Waits for a call that has begun on another
    // thread, unless that call waits, itself or through others, for the
    // calling thread; the caller's own call, or one in such a cycle of
    // waits, still runs on return.
    void close();
    bool closed();
    // How many closes wait for the call that has begun: a test holds a call
    // until the releases it is about wait for it, not for a time.
    unsigned waiters();

private:
    std::mutex m_lock;
    std::condition_variable m_left;
    bool m_closed = false;
    bool m_running = false;
    unsigned m_waiters = 0;
    // The thread of the call that has begun, while m_running.
    std::thread::id m_runner;
};

} // namespace Korvel::Tou
