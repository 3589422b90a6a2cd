#pragma once

namespace Korvel::Infra {

// Plain mutual exclusion. Recursive for the holder: each enter needs its own
// leave. Take it through CMutexGuard.
class CMutex
{
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    bool enter();
    // True when taken, false when another thread holds it.
    bool tryEnter();
    // Only the holding thread may call it.
    bool leave();

private:
    struct Internal;
    Internal* m_internal;
};

// Holds a CMutex for a scope. A path that must release early calls leave() on
// the mutex and enter() again before the guard ends.
class CMutexGuard
{
public:
    explicit CMutexGuard(CMutex& mutex) : m_mutex(mutex) { m_mutex.enter(); }
    ~CMutexGuard() { m_mutex.leave(); }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
    CMutex& m_mutex;
};

} // namespace Korvel::Infra
