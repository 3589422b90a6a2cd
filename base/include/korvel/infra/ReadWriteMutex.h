#pragma once

namespace Korvel::Infra {

enum RWPriority
{
    // New readers and writers queue behind a waiting writer; the writer waits
    // only for readers that were already in.
    priorityDefault = 0,
    // Readers never overtake a waiting writer; the write hold passes directly
    // from writer to writer before any waiting reader.
    priorityWrite = 1,
};

// A shared/exclusive lock. Read holds must never nest: a second lockShared of
// a thread that already reads can wait for ever behind a waiting writer (both
// kinds). A reader must not ask for the write hold of the same lock.
class CReadWriteMutex
{
public:
    explicit CReadWriteMutex(RWPriority priority = priorityDefault);
    ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    bool lockShared();
    bool lockExclusive();
    // Releases the calling thread's read or write hold; false when nothing is held.
    bool unlock();

    // Diagnostics: threads asking for the write hold (or a read hold) that
    // have not got it yet.
    int waitingWriters() const;
    int waitingReaders() const;

private:
    struct Internal;
    Internal* m_internal;
};

class CReadGuard
{
public:
    explicit CReadGuard(CReadWriteMutex& mutex) : m_mutex(mutex) { m_mutex.lockShared(); }
    ~CReadGuard() { m_mutex.unlock(); }
    CReadGuard(const CReadGuard&) = delete;
    CReadGuard& operator=(const CReadGuard&) = delete;

private:
    CReadWriteMutex& m_mutex;
};

class CWriteGuard
{
public:
    explicit CWriteGuard(CReadWriteMutex& mutex) : m_mutex(mutex) { m_mutex.lockExclusive(); }
    ~CWriteGuard() { m_mutex.unlock(); }
    CWriteGuard(const CWriteGuard&) = delete;
    CWriteGuard& operator=(const CWriteGuard&) = delete;

private:
    CReadWriteMutex& m_mutex;
};

} // namespace Korvel::Infra
