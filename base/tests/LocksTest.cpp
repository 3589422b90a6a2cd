#include "korvel/infra/Mutex.h"
#include "korvel/infra/ReadWriteMutex.h"
#include "korvel/infra/ReentrantMutex.h"
#include "korvel/infra/Semaphore.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"
#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <pthread.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Korvel::Infra;
using Korvel::Testing::PrintCapture;
using Korvel::Testing::waitFor;

namespace {

// Ordered record of what the threads of a test did.
class EventLog
{
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

bool tryEnterFromOtherThread(CMutex& mutex)
{
    bool taken = false;
    std::thread([&] {
        taken = mutex.tryEnter();
        if (taken) {
            mutex.leave();
        }
    }).join();
    return taken;
}

} // namespace

TEST(Mutex, HolderReentersAndEveryEnterNeedsItsOwnLeave)
{
    CMutex mutex;
    EXPECT_TRUE(mutex.enter());
    EXPECT_TRUE(mutex.enter());
    EXPECT_TRUE(mutex.tryEnter());
    EXPECT_FALSE(tryEnterFromOtherThread(mutex));
    EXPECT_TRUE(mutex.leave());
    EXPECT_TRUE(mutex.leave());
    EXPECT_FALSE(tryEnterFromOtherThread(mutex));
    EXPECT_TRUE(mutex.leave());
    EXPECT_TRUE(tryEnterFromOtherThread(mutex));
}

TEST(Mutex, GuardExcludesOtherThreadsUnderContention)
{
    CMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CMutexGuard guard(mutex);
                CMutexGuard nested(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(ReentrantMutex, OwnerNestsAndOthersWaitUntilTheLastLeave)
{
    CReentrantMutex mutex;
    EXPECT_EQ(mutex.owner(), 0);
    EXPECT_EQ(mutex.enter(), 1);
    EXPECT_EQ(mutex.enter(), 1);
    EXPECT_EQ(mutex.enter(), 1);
    EXPECT_EQ(mutex.owner(), currentThreadId());

    std::atomic<bool> entered{false};
    std::atomic<int> otherOwner{0};
    std::thread other([&] {
        CReentrantMutexGuard guard(mutex);
        otherOwner = mutex.owner();
        entered = true;
    });
    mutex.leave();
    mutex.leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load()) << "another thread entered while one hold was left";
    mutex.leave();
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_NE(otherOwner.load(), currentThreadId());
    EXPECT_EQ(mutex.owner(), 0);
}

TEST(ReentrantMutex, KeepsCountsExactUnderContention)
{
    CReentrantMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CReentrantMutexGuard outer(mutex);
                CReentrantMutexGuard inner(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(mutex.owner(), 0);
}

TEST(Semaphore, CountsPostsAndRefusesPastTheMaximum)
{
    CSemaphore empty;
    EXPECT_EQ(empty.tryPend(), -1);
    EXPECT_EQ(empty.post(), 0);
    EXPECT_EQ(empty.post(), 0);
    EXPECT_EQ(empty.tryPend(), 0);
    EXPECT_EQ(empty.pend(), 0);
    EXPECT_EQ(empty.tryPend(), -1);

    CSemaphore full(0x7FFFFFFF);
    EXPECT_EQ(full.post(), -1);
    EXPECT_EQ(full.tryPend(), 0);
    EXPECT_EQ(full.post(), 0);
    EXPECT_EQ(full.post(), -1);
}

TEST(Semaphore, TimedPendWaitsItsTimeThenFails)
{
    CSemaphore semaphore;
    const uint64_t start = monotonicMilliseconds();
    EXPECT_EQ(semaphore.pend(50u), -1);
    EXPECT_GE(monotonicMilliseconds() - start, 49u);
    EXPECT_EQ(semaphore.pend(0u), -1);
}

TEST(Semaphore, PostFromAnotherThreadWakesEachWaiterOnce)
{
    CSemaphore semaphore;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            if ((i == 0 ? semaphore.pend() : semaphore.pend(60000u)) == 0) {
                ++woken;
            }
        });
    }
    for (int i = 0; i < 3; ++i) {
        semaphore.post();
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(semaphore.tryPend(), -1);
}

namespace {

std::atomic<int> signalsTaken{0};

void countSignal(int)
{
    signalsTaken.fetch_add(1);
}

} // namespace

TEST(Semaphore, SignalsDuringAWaitDoNotEndIt)
{
    struct sigaction action
    {
    };
    struct sigaction previous
    {
    };
    action.sa_handler = &countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    for (int timed = 0; timed < 2; ++timed) {
        CSemaphore semaphore;
        std::atomic<bool> waiting{false};
        int result = 1;
        std::thread waiter([&] {
            waiting = true;
            result = timed != 0 ? semaphore.pend(60000u) : semaphore.pend();
        });
        waitFor([&] { return waiting.load(); });
        // Signals spread over a while, so that some arrive while the waiter
        // sleeps in the semaphore (a sanitizer may defer them; then the test
        // proves less but still holds).
        const int before = signalsTaken.load();
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            pthread_kill(waiter.native_handle(), SIGUSR1);
        }
        waitFor([&] { return signalsTaken.load() > before; }, std::chrono::milliseconds(500));
        EXPECT_EQ(semaphore.post(), 0);
        waiter.join();
        EXPECT_EQ(result, 0) << (timed != 0 ? "timed" : "untimed") << " pend ended by a signal";
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ReadWriteMutex, DefaultKindQueuesLaterReadersBehindAWaitingWriter)
{
    CReadWriteMutex lock;
    EventLog log;
    EXPECT_TRUE(lock.lockShared());
    EXPECT_TRUE(lock.lockShared());
    std::thread writer([&] {
        CWriteGuard guard(lock);
        log.add("writer");
    });
    ASSERT_TRUE(waitFor([&] { return lock.waitingWriters() == 1; }));
    std::thread reader([&] {
        CReadGuard guard(lock);
        log.add("reader");
    });
    ASSERT_TRUE(waitFor([&] { return lock.waitingReaders() == 1; }));
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    writer.join();
    reader.join();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"writer", "reader"}));
}

TEST(ReadWriteMutex, WritePriorityHandsTheHoldFromWriterToWriterBeforeReaders)
{
    CReadWriteMutex lock(priorityWrite);
    EventLog log;
    std::atomic<int> writersInside{0};
    EXPECT_TRUE(lock.lockShared());

    auto writerBody = [&] {
        CWriteGuard guard(lock);
        EXPECT_EQ(++writersInside, 1);
        log.add("writer");
        --writersInside;
    };
    std::thread writer1(writerBody);
    ASSERT_TRUE(waitFor([&] { return lock.waitingWriters() == 1; }));
    std::thread reader([&] {
        CReadGuard guard(lock);
        log.add("reader");
    });
    ASSERT_TRUE(waitFor([&] { return lock.waitingReaders() == 1; }));
    std::thread writer2(writerBody);
    ASSERT_TRUE(waitFor([&] { return lock.waitingWriters() == 2; }));
    EXPECT_TRUE(log.events().empty());

    EXPECT_TRUE(lock.unlock());
    writer1.join();
    writer2.join();
    reader.join();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"writer", "writer", "reader"}));
    EXPECT_FALSE(lock.unlock());
}

TEST(ReadWriteMutex, WritePriorityLetsWaitingReadersInTogetherAfterTheWriter)
{
    CReadWriteMutex lock(priorityWrite);
    EXPECT_TRUE(lock.lockExclusive());
    std::atomic<int> readersInside{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            CReadGuard guard(lock);
            ++readersInside;
            // All three hold at once: none leaves before the others arrived.
            waitFor([&] { return release.load(); });
        });
    }
    ASSERT_TRUE(waitFor([&] { return lock.waitingReaders() == 3; }));
    EXPECT_EQ(readersInside.load(), 0);
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(waitFor([&] { return readersInside.load() == 3; }));
    release = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_TRUE(lock.lockExclusive());
    EXPECT_TRUE(lock.unlock());
}

TEST(ReadWriteMutex, NoWriterOverlapsAnyOtherHolderUnderMixedLoad)
{
    for (RWPriority kind : {priorityDefault, priorityWrite}) {
        CReadWriteMutex lock(kind);
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        std::atomic<int> violations{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 3000; ++i) {
                    if ((i + t) % 4 == 0) {
                        CWriteGuard guard(lock);
                        if (++writers != 1 || readers.load() != 0) {
                            ++violations;
                        }
                        --writers;
                    } else {
                        CReadGuard guard(lock);
                        ++readers;
                        if (writers.load() != 0) {
                            ++violations;
                        }
                        --readers;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(violations.load(), 0) << "kind " << kind;
    }
}

TEST(ReadWriteMutex, ReportsUnlockWithoutHoldAndHoldsAtDestruction)
{
    PrintCapture capture;
    {
        CReadWriteMutex lock;
        EXPECT_FALSE(lock.unlock());
        EXPECT_EQ(capture.fragments().back().substr(capture.fragments().back().size() - 19),
                  "No lock, maybe err\n");
    }
    capture.clear();
    {
        CReadWriteMutex lock(priorityWrite);
        EXPECT_FALSE(lock.unlock());
        EXPECT_TRUE(capture.fragments().empty());
    }
    {
        CReadWriteMutex lock;
        lock.lockShared();
        lock.lockShared();
    }
    EXPECT_TRUE(capture.contains("has lock Read count(2), maybe err\n"));
    {
        CReadWriteMutex lock;
        lock.lockExclusive();
    }
    EXPECT_TRUE(capture.contains("has lock write, maybe err\n"));
}

TEST(ReadWriteMutex, UnknownKindWarnsAndBehavesAsDefault)
{
    PrintCapture capture;
    CReadWriteMutex lock(static_cast<RWPriority>(2));
    EXPECT_TRUE(capture.contains("Input rwpriority level error, priorityDefault used!\n"));
    EXPECT_TRUE(capture.contains("tid:" + std::to_string(currentThreadId()) + ", "));
    capture.clear();
    EXPECT_FALSE(lock.unlock());
    EXPECT_TRUE(capture.contains("No lock, maybe err\n"));
    EXPECT_TRUE(lock.lockShared());
    EXPECT_TRUE(lock.lockShared());
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.lockExclusive());
    EXPECT_TRUE(lock.unlock());
}
