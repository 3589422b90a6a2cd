#include "NetTestSupport.h"

#include "korvel/testing/PrintCapture.h"

#include "korvel/nattraver/NATEventDriver.h"
#include "korvel/nattraver/NATEventDriverInstance.h"

#include "korvel/infra/ThreadId.h"
#include "korvel/infra/ThreadManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace Korvel::NATTraver {
namespace {

using Testing::waitUntil;

struct Call
{
    int who;
    uint64_t now;
    int thread;
};

// Shared record of the calls of several procedures.
struct Journal
{
    std::mutex mutex;
    std::vector<Call> calls;

    void add(int who, uint64_t now)
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back({who, now, Infra::currentThreadId()});
    }
    std::vector<Call> snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    int countOf(int who)
    {
        int n = 0;
        for (const Call& c : snapshot()) {
            n += c.who == who ? 1 : 0;
        }
        return n;
    }
};

struct Proc
{
    Journal* journal;
    int who;
    int callsLeft; // < 0: for ever
    bool onTick(uint64_t now)
    {
        journal->add(who, now);
        if (callsLeft > 0) {
            --callsLeft;
        }
        return callsLeft != 0;
    }
    CNATEventDriver::EventProc proc() { return CNATEventDriver::EventProc(&Proc::onTick, this); }
};

TEST(NatEventDriver, CallsProceduresInAttachOrderWithOneTimePerPass)
{
    Journal journal;
    Proc first{&journal, 1, -1};
    Proc second{&journal, 2, -1};
    Proc once{&journal, 3, 1};
    CNATEventDriver driver;
    EXPECT_EQ("Nat Event Driver", driver.name());
    driver.attach(first.proc());
    driver.attach(once.proc());
    driver.attach(second.proc());
    EXPECT_EQ(3, driver.eventCount());
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(waitUntil([&] { return journal.countOf(2) >= 5; }));
    driver.stop();

    const std::vector<Call> calls = journal.snapshot();
    EXPECT_EQ(1, journal.countOf(3)) << "a finished procedure runs exactly once";
    EXPECT_EQ(2, driver.eventCount());
    // Passes: (1, 3, 2), then (1, 2) ...; each pass hands out a single time.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(1, calls[0].who);
    EXPECT_EQ(3, calls[1].who);
    EXPECT_EQ(2, calls[2].who);
    EXPECT_EQ(calls[0].now, calls[2].now);
    uint64_t lastPass = calls[0].now;
    for (std::size_t i = 3; i + 1 < calls.size(); i += 2) {
        EXPECT_EQ(1, calls[i].who);
        EXPECT_EQ(2, calls[i + 1].who);
        EXPECT_EQ(calls[i].now, calls[i + 1].now);
        // The heartbeat sleeps 10 ms between passes: never a busy loop.
        EXPECT_GE(calls[i].now, lastPass + 10);
        lastPass = calls[i].now;
    }
    for (const Call& c : calls) {
        EXPECT_EQ(calls[0].thread, c.thread) << "every procedure runs on the one driver thread";
        EXPECT_NE(Infra::currentThreadId(), c.thread);
    }
}

TEST(NatEventDriver, StartTwiceRunsOneThreadAndStopIsFinal)
{
    Korvel::Testing::PrintCapture capture(Infra::printLevelDebug);
    Journal journal;
    Proc proc{&journal, 1, -1};
    {
        CNATEventDriver driver;
        driver.stop(); // not running: returns at once
        driver.attach(proc.proc());
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(waitUntil([&] { return journal.countOf(1) >= 3; }));
        driver.stop();
        const std::size_t afterStop = journal.snapshot().size();
        driver.stop();
        for (const Call& c : journal.snapshot()) {
            EXPECT_EQ(journal.snapshot()[0].thread, c.thread);
        }
        EXPECT_EQ(afterStop, journal.snapshot().size()) << "no call after stop returned";
    }
    // Starting a running driver and stopping a stopped one (the destructor
    // stops it once more) are normal uses, not mistakes to warn about.
    EXPECT_FALSE(capture.contains("CThread::CreateThread()")) << capture.text();
    EXPECT_FALSE(capture.contains("CThread::DestroyThread()")) << capture.text();
}

void attachLater(CNATEventDriver* driver, Proc* proc)
{
    driver->attach(proc->proc());
}

TEST(NatEventDriver, AttachFromAnotherThreadWhileRunning)
{
    Journal journal;
    Proc first{&journal, 1, -1};
    Proc later{&journal, 2, 2};
    CNATEventDriver driver;
    driver.attach(first.proc());
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(waitUntil([&] { return journal.countOf(1) >= 2; }));
    std::thread other(attachLater, &driver, &later);
    other.join();
    ASSERT_TRUE(waitUntil([&] { return journal.countOf(2) == 2 && driver.eventCount() == 1; }));
    driver.stop();
    EXPECT_EQ(2, journal.countOf(2));
}

TEST(NatEventDriver, DestroyingARunningDriverDropsItsProcedures)
{
    Journal journal;
    Proc proc{&journal, 1, -1};
    int driverThread = -1;
    {
        CNATEventDriver driver;
        driver.attach(proc.proc());
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(waitUntil([&] { return journal.countOf(1) >= 2; }));
        driverThread = journal.snapshot().front().thread;
        EXPECT_TRUE(Infra::CThreadManager::instance()->hasThread(driverThread));
    }
    // The destructor waited for the thread, so nothing can call the
    // procedure any more (a late call into the freed list would also be
    // caught by the sanitizers).
    EXPECT_FALSE(Infra::CThreadManager::instance()->hasThread(driverThread));
}

struct SelfDestroyer
{
    CNATEventDriver* driver;
    bool onTick(uint64_t)
    {
        delete driver;
        return false;
    }
};

TEST(NatEventDriverDeathTest, DestructionFromItsOwnProcedureEndsTheProcessClearly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* driver = new CNATEventDriver;
            SelfDestroyer destroyer{driver};
            driver->attach(CNATEventDriver::EventProc(&SelfDestroyer::onTick, &destroyer));
            driver->start();
            waitUntil([] { return false; }, 5000);
        },
        "destroyed by one of its own procedures");
}

TEST(NatEventDriver, ProcessWideInstanceRunsAttachedProcedures)
{
    Journal journal;
    Proc proc{&journal, 7, 3};
    CNATEventDriverInstance* instance = CNATEventDriverInstance::instance();
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(instance, CNATEventDriverInstance::instance());
    EXPECT_EQ("Nat Event Driver Instance", instance->name());
    instance->attach(proc.proc());
    EXPECT_TRUE(waitUntil([&] { return journal.countOf(7) == 3 && instance->eventCount() == 0; }));
}

} // namespace
} // namespace Korvel::NATTraver
