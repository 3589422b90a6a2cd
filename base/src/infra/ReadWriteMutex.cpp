#include "korvel/infra/ReadWriteMutex.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/ThreadId.h"
#include "Located.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <sched.h>

namespace Korvel::Infra {

namespace {

const int writerHolds = 0x10000;

} // namespace

struct CReadWriteMutex::Internal
{
    explicit Internal(int k) : kind(k) {}

    // The priority given to the constructor, kept unchanged; only 1 means
    // priorityWrite, anything else behaves as priorityDefault.
    const int kind;

    // priorityDefault
    std::atomic<int> readers{0};
    std::atomic<int> writer{0};
    std::atomic<int> writerThread{0};
    std::recursive_mutex section;
    std::atomic<int> pendingReaders{0};
    std::atomic<int> pendingWriters{0};

    // priorityWrite, all under guard
    int waitingWriters = 0;
    int waitingReaders = 0;
    int state = 0; // low 16 bits: readers holding; writerHolds: a writer holds
    // The readers' manual-reset event: a set bumps the generation, and a
    // waiting reader wakes when the generation it slept on has passed.
    unsigned long readerGeneration = 0;
    // The writers' semaphore (maximum 1): one token per hand-over.
    int writerTokens = 0;
    std::mutex guard;
    std::condition_variable readersWake;
    std::condition_variable writerWake;

    bool writeFirst() const { return kind == priorityWrite; }
};

CReadWriteMutex::CReadWriteMutex(RWPriority priority) : m_internal(new (std::nothrow) Internal(priority))
{
    KORVEL_ASSERT(m_internal);
    if (priority != priorityDefault && priority != priorityWrite) {
        KORVEL_PRINT_LOCATED(printWarn, this, "Input rwpriority level error, priorityDefault used!\n");
    }
}

CReadWriteMutex::~CReadWriteMutex()
{
    Internal* in = m_internal;
    if (!in->writeFirst()) {
        const int readers = in->readers.load();
        if (readers > 0) {
            printError("has lock Read count(%d), maybe err\n", readers);
        } else if (in->writer.load() == 1) {
            printError("has lock write, maybe err\n");
            // Only the holder can give the section back.
            if (in->writerThread.load() == currentThreadId()) {
                in->writer = 0;
                in->section.unlock();
            }
        }
    }
    delete in;
}

bool CReadWriteMutex::lockShared()
{
    Internal* in = m_internal;
    if (!in->writeFirst()) {
        in->pendingReaders.fetch_add(1);
        std::lock_guard<std::recursive_mutex> section(in->section);
        in->pendingReaders.fetch_sub(1);
        in->readers.fetch_add(1);
        return true;
    }
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(in->guard);
        if (in->waitingWriters > 0 || (in->state >> 16) != 0) {
            ++in->waitingReaders;
            do {
                const unsigned long generation = in->readerGeneration;
                in->readersWake.wait(lock, [&] { return in->readerGeneration != generation; });
            } while (in->waitingWriters > 0 || (in->state >> 16) != 0);
            --in->waitingReaders;
            ++in->state;
        } else {
            ++in->state;
            wake = in->state == 1 && in->waitingReaders > 0;
        }
        if (wake) {
            ++in->readerGeneration;
        }
    }
    if (wake) {
        in->readersWake.notify_all();
    }
    return true;
}

bool CReadWriteMutex::lockExclusive()
{
    Internal* in = m_internal;
    if (!in->writeFirst()) {
        in->section.lock();
        // Counted once it holds the section: from here on no new reader gets in.
        in->pendingWriters.fetch_add(1);
        // Writers and new readers queue on the section; wait out the readers already in.
        while (in->readers.load() > 0) {
            sched_yield();
        }
        in->pendingWriters.fetch_sub(1);
        in->writer = 1;
        in->writerThread = currentThreadId();
        return true;
    }
    std::unique_lock<std::mutex> lock(in->guard);
    if (in->state != 0) {
        ++in->waitingWriters;
        // The releasing thread has set the state to writerHolds on our behalf.
        in->writerWake.wait(lock, [&] { return in->writerTokens > 0; });
        --in->writerTokens;
    } else {
        in->state = writerHolds;
    }
    return true;
}

bool CReadWriteMutex::unlock()
{
    Internal* in = m_internal;
    if (!in->writeFirst()) {
        int readers = in->readers.load();
        while (readers > 0) {
            if (in->readers.compare_exchange_weak(readers, readers - 1)) {
                return true;
            }
        }
        if (in->writer.load() == 1) {
            in->writer = 0;
            in->writerThread = 0;
            in->section.unlock();
            return true;
        }
        printError("No lock, maybe err\n");
        return false;
    }
    bool wakeReaders = false;
    bool wakeWriter = false;
    {
        std::lock_guard<std::mutex> lock(in->guard);
        if (in->state >= 1 && in->state <= 0xFFFF) {
            --in->state;
            if (in->state == 0 && in->waitingWriters > 0) {
                --in->waitingWriters;
                in->state = writerHolds;
                wakeWriter = true;
            }
        } else if (in->state == writerHolds) {
            if (in->waitingWriters > 0) {
                // The hold passes to the next writer before any waiting reader.
                --in->waitingWriters;
                wakeWriter = true;
            } else {
                in->state = 0;
                wakeReaders = in->waitingReaders > 0;
            }
        } else {
            return false;
        }
        if (wakeWriter) {
            ++in->writerTokens;
        }
        if (wakeReaders) {
            ++in->readerGeneration;
        }
    }
    if (wakeWriter) {
        in->writerWake.notify_one();
    }
    if (wakeReaders) {
        in->readersWake.notify_all();
    }
    return true;
}

int CReadWriteMutex::waitingWriters() const
{
    Internal* in = m_internal;
    if (!in->writeFirst()) {
        return in->pendingWriters.load();
    }
    std::lock_guard<std::mutex> lock(in->guard);
    return in->waitingWriters;
}

int CReadWriteMutex::waitingReaders() const
{
    Internal* in = m_internal;
    if (!in->writeFirst()) {
        return in->pendingReaders.load();
    }
    std::lock_guard<std::mutex> lock(in->guard);
    return in->waitingReaders;
}

} // namespace Korvel::Infra
