#pragma once

namespace Korvel::Infra {

// A lock with an owner thread id and a nesting count: the owner may enter it
// again; each enter needs its own leave.
class CReentrantMutex
{
public:
    CReentrantMutex();
    ~CReentrantMutex();
    CReentrantMutex(const CReentrantMutex&) = delete;
    CReentrantMutex& operator=(const CReentrantMutex&) = delete;

    // Returns 1.
    int enter();
    // Only the owner may call it.
    bool leave();
    // The holder's thread id, 0 when free.
    int owner() const;

private:
    struct Internal;
    Internal* m_internal;
};

class CReentrantMutexGuard
{
public:
    explicit CReentrantMutexGuard(CReentrantMutex& mutex) : m_mutex(mutex) { m_mutex.enter(); }
    ~CReentrantMutexGuard() { m_mutex.leave(); }
    CReentrantMutexGuard(const CReentrantMutexGuard&) = delete;
    CReentrantMutexGuard& operator=(const CReentrantMutexGuard&) = delete;

private:
    CReentrantMutex& m_mutex;
};

} // namespace Korvel::Infra
