#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Korvel::Infra {

struct ThreadRecord;

// Base of every worker thread of the libraries. A subclass supplies the body,
// threadProc(), as a loop that runs while keepRunning() is true.
//
// Life cycle: idle (constructed, or the body has left) -> looping (after
// CreateThread) -> stopping (after DestroyThread or cancelThread, while the
// body finishes its pass) -> idle; a thread may be started again from idle.
//
// A subclass must call DestroyThread() in its own destructor, before the
// members its body uses are destroyed: once the subclass part is gone the body
// would call into a half-destroyed object. The CThread destructor then only
// waits for the body to leave. When the object is destroyed on its own thread
// (from inside threadProc) nothing waits; the body must then touch no member
// after the delete and return.
class CThread
{
public:
    // name: at most 31 characters are kept ("Nonamed" for null); the system's
    // own copy is cut to 15. priority: 0 highest .. 127 lowest, 64 normal.
    // policy 1: real-time. stackSize: bytes, 0 for the system default.
    CThread(const char* name, int priority = 64, int policy = 0, int stackSize = 0);
    virtual ~CThread();

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the body; false when it already loops or cannot be started. On a
    // stopping thread it first waits for the old body to leave.
    bool CreateThread();
    // Asks the body to stop and, unless called from the body itself, waits
    // until it has left.
    bool DestroyThread();
    // Asks the body to stop without waiting.
    bool cancelThread();
    // A thread cannot be killed safely here: stops it as DestroyThread does
    // and reports that forced termination is unsupported (false).
    bool terminateThread();

    bool keepRunning() const;
    bool hasExited() const;
    // The body's system thread id, -1 before it has started.
    int threadId() const;
    void rename(const char* name);
    std::string name() const;
    int priority() const;
    int policy() const;

    // Watchdog: the deadline becomes now (or base) + ms; 0 clears it.
    void setTimeout(unsigned int ms);
    void setTimeoutAt(unsigned int ms, uint64_t base);
    bool timedOut() const;

    // Sets the watchdog of the registered thread that is calling; false when
    // the caller is no CThread body.
    static bool setCallerTimeout(unsigned int ms);
    static void sleep(unsigned int ms);
    // Returns percent; outside 1..100 it is an assertion failure.
    static int load(int percent);

    // The Windows-style level (15, 2, 1, 0, -1, -2, -15) of a library priority.
    static int mapPriority(int priority, int policy);

protected:
    virtual void threadProc() = 0;

    // Asks the body to stop, if it still loops, and waits until it has left
    // (not from the body itself). Unlike DestroyThread it has nothing to warn
    // about: a body that has just left on its own is simply not waited for.
    void stopAndWait();

private:
    static void* threadBody(void* argument);

    std::shared_ptr<ThreadRecord> m_record;
};

} // namespace Korvel::Infra
