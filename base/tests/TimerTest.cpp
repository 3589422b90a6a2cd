#include "korvel/infra/Thread.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/ThreadManager.h"
#include "korvel/infra/Timer.h"
#include "korvel/infra/TimerManager.h"

#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Korvel::Infra::CThread;
using Korvel::Infra::CThreadManager;
using Korvel::Infra::CTimer;
using Korvel::Infra::CTimerManager;
using Korvel::Infra::currentThreadId;
using Korvel::Infra::TFunction0;
using Korvel::Testing::PrintCapture;
using Korvel::Testing::waitFor;

namespace {

// Records the runs of timer procedures; a run may be held at a gate until the
// test opens it.
class Recorder
{
public:
    void onTimer(unsigned long param)
    {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_params.push_back(param);
            m_threadIds.push_back(currentThreadId());
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        }
        if (onRun) {
            onRun(param);
        }
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_returned;
        m_changed.notify_all();
    }

    CTimer::Proc proc() { return CTimer::Proc(&Recorder::onTimer, this); }

    void close()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitEntered(int count)
    {
        return waitUntil([&] { return m_entered >= count; });
    }
    bool waitReturned(int count)
    {
        return waitUntil([&] { return m_returned >= count; });
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entered;
    }
    std::vector<unsigned long> params()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_params;
    }
    std::vector<int> threadIds()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threadIds;
    }

    std::function<void(unsigned long)> onRun;

private:
    template <class Condition> bool waitUntil(Condition condition)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), condition);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_entered = 0;
    int m_returned = 0;
    std::vector<unsigned long> m_params;
    std::vector<int> m_threadIds;
};

// A manager whose time the test moves; procedures still run on real pooled
// threads.
class TimerTest : public ::testing::Test
{
protected:
    uint64_t readClock() { return m_now.load(); }
    void advanceTo(uint64_t now)
    {
        m_now = now;
        manager.tick();
    }

    std::atomic<uint64_t> m_now{1000};
    CTimerManager manager{TFunction0<uint64_t>(&TimerTest::readClock, this)};
};

} // namespace

TEST_F(TimerTest, OneShotFiresOnTheFirstTickStrictlyAfterItsTime)
{
    Recorder rec;
    CTimer timer("one shot", manager);
    EXPECT_STREQ(timer.getName(), "one shot");
    EXPECT_FALSE(timer.isStarted());
    ASSERT_TRUE(timer.start(rec.proc(), 100, 0, 42));
    EXPECT_TRUE(timer.isStarted());
    EXPECT_EQ(timer.nextTime(), 1100u);

    advanceTo(1050);
    advanceTo(1100);
    EXPECT_FALSE(timer.isCalled());
    EXPECT_TRUE(timer.isStarted());
    advanceTo(1101);
    EXPECT_TRUE(timer.isCalled());
    EXPECT_FALSE(timer.isStarted());
    ASSERT_TRUE(rec.waitReturned(1));
    EXPECT_EQ(rec.params(), std::vector<unsigned long>{42});
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    advanceTo(5000);
    EXPECT_EQ(rec.entered(), 1);

    // Started again, the delay counts from the last tick.
    ASSERT_TRUE(timer.start(rec.proc(), 10, 0, 43));
    EXPECT_EQ(timer.nextTime(), 5010u);
    EXPECT_FALSE(timer.isCalled());
}

TEST_F(TimerTest, ZeroDelayHandsOutDuringStart)
{
    Recorder rec;
    CTimer timer("now", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 0, 0, 7));
    EXPECT_TRUE(timer.isCalled());
    EXPECT_FALSE(timer.isStarted());
    ASSERT_TRUE(rec.waitReturned(1));

    CTimer periodic("now and then", manager);
    ASSERT_TRUE(periodic.start(rec.proc(), 0, 50, 8));
    EXPECT_TRUE(periodic.isStarted());
    EXPECT_EQ(periodic.nextTime(), 1050u);
    EXPECT_TRUE(periodic.Stop());
}

// Held up for 1000 ms with a period of 300, a timer runs once and moves to the
// next point of its schedule: missed periods are not made up.
TEST_F(TimerTest, PeriodicTimerSkipsMissedPeriods)
{
    Recorder rec;
    CTimer timer("periodic", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 300, 300));
    EXPECT_EQ(timer.nextTime(), 1300u);
    advanceTo(2300);
    EXPECT_EQ(timer.nextTime(), 2500u);
    ASSERT_TRUE(rec.waitReturned(1));
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    EXPECT_EQ(rec.entered(), 1);
    advanceTo(2501);
    ASSERT_TRUE(rec.waitEntered(2));
    EXPECT_EQ(timer.nextTime(), 2800u);
    EXPECT_TRUE(timer.Stop());
}

TEST_F(TimerTest, RunThatComesDueWhileTheProcedureRunsIsSkipped)
{
    Recorder rec;
    rec.close();
    CTimer timer("slow", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 100, 100));
    advanceTo(1101);
    ASSERT_TRUE(rec.waitEntered(1));
    EXPECT_TRUE(timer.isRunning());
    for (uint64_t now = 1201; now <= 1501; now += 100) {
        advanceTo(now);
        EXPECT_EQ((timer.nextTime() - 1100) % 100, 0u); // stays on its schedule
    }
    EXPECT_EQ(timer.nextTime(), 1600u);
    EXPECT_EQ(rec.entered(), 1);
    rec.open();
    ASSERT_TRUE(rec.waitReturned(1));
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    advanceTo(1601);
    ASSERT_TRUE(rec.waitEntered(2));
    EXPECT_TRUE(timer.Stop());
}

TEST_F(TimerTest, TimersWithTheSameTimeRunLatestStartedFirstAndPeriodChangesKeepOrder)
{
    Recorder rec;
    CTimer first("first", manager);
    CTimer second("second", manager);
    CTimer third("third", manager);
    ASSERT_TRUE(first.start(rec.proc(), 200, 0, 1));
    ASSERT_TRUE(second.start(rec.proc(), 200, 0, 2));
    ASSERT_TRUE(third.start(rec.proc(), 100, 100, 3));

    PrintCapture log(Korvel::Infra::printLevelInfo);
    manager.printTimers();
    std::string text = log.text();
    EXPECT_NE(text.find("Timers: ( 1000 Milli-Seconds Elapsed )\n"), std::string::npos);
    EXPECT_NE(text.find("            Name            NextTime RunningTime Period   Used/Timeout State\n"),
              std::string::npos);
    EXPECT_NE(text.find(std::string(76, '_') + "\n"), std::string::npos);
    EXPECT_NE(text.find("                   third        1100           0    100      0/     0 Idle\n"),
              std::string::npos);
    EXPECT_LT(text.find("third"), text.find("second"));
    EXPECT_LT(text.find("second"), text.find("first"));

    // 100 -> 250 moves the next time by 150, behind the two others.
    third.setPeriod(250);
    EXPECT_EQ(third.nextTime(), 1250u);
    log.clear();
    manager.printTimers();
    text = log.text();
    EXPECT_LT(text.find("second"), text.find("first"));
    EXPECT_LT(text.find("first"), text.find("third"));
    EXPECT_TRUE(third.Stop());
}

// A shorter period can move the next time before the clock's zero; the timer
// is then simply due, not pushed to the far end of the 64-bit range.
TEST_F(TimerTest, ShorteningThePeriodBeyondTheNextTimeMakesTheTimerDue)
{
    Recorder rec;
    CTimer timer("shrinking", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 10, 5000, 4));
    timer.setPeriod(10);
    EXPECT_LE(timer.nextTime(), 1010u);
    advanceTo(1011);
    ASSERT_TRUE(rec.waitReturned(1));
    EXPECT_EQ(timer.nextTime() % 10, 0u);
    EXPECT_GT(timer.nextTime(), 1011u);
    EXPECT_TRUE(timer.Stop());
}

TEST_F(TimerTest, UnscheduleTakesTimersOutAndCanRunAPendingOneShot)
{
    Recorder rec;
    CTimer timer("pending", manager);
    EXPECT_FALSE(timer.unschedule(false));
    ASSERT_TRUE(timer.start(rec.proc(), 500, 0, 9));
    EXPECT_TRUE(timer.unschedule(true));
    EXPECT_TRUE(timer.isCalled());
    ASSERT_TRUE(rec.waitReturned(1));
    EXPECT_FALSE(timer.unschedule(true));

    CTimer periodic("periodic", manager);
    ASSERT_TRUE(periodic.start(rec.proc(), 500, 500));
    EXPECT_TRUE(periodic.unschedule(true)); // only one-shots are run
    EXPECT_FALSE(periodic.isStarted());
    advanceTo(3000);
    EXPECT_EQ(rec.entered(), 1);
}

TEST_F(TimerTest, StopWaitsForARunningProcedureButNotForItself)
{
    Recorder rec;
    rec.close();
    CTimer timer("waited for", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 0));
    ASSERT_TRUE(rec.waitEntered(1));

    PrintCapture log(Korvel::Infra::printLevelInfo);
    std::atomic<int> order{0};
    std::atomic<int> stopReturnedAt{0};
    std::atomic<int> procedureReturnedAt{0};
    rec.onRun = [&](unsigned long) { procedureReturnedAt = ++order; };
    std::thread stopper([&] {
        timer.Stop();
        stopReturnedAt = ++order;
    });
    ASSERT_TRUE(waitFor([&] { return log.contains("CTimer::Stop 'waited for' wait callback exit!\n"); }));
    rec.open();
    stopper.join();
    EXPECT_LT(procedureReturnedAt.load(), stopReturnedAt.load());
    EXPECT_FALSE(timer.isRunning());
    const std::string text = log.text();
    EXPECT_EQ(text.find("wait callback exit!"), text.rfind("wait callback exit!")); // once, not every 10 ms

    // A procedure that stops (and even destroys) its own timer must not wait for itself.
    auto* own = new CTimer("own", manager);
    Recorder selfRec;
    std::atomic<bool> stopped{false};
    selfRec.onRun = [&](unsigned long) {
        own->Stop();
        delete own;
        stopped = true;
    };
    ASSERT_TRUE(own->start(selfRec.proc(), 0, 100));
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
    ASSERT_TRUE(selfRec.waitReturned(1));
}

TEST_F(TimerTest, IdleLimitKeepsTheMostRecentlyReturnedThreads)
{
    PrintCapture quiet(0);
    EXPECT_TRUE(manager.setIdleThreadLimit(2));
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::unique_ptr<CTimer>> timers;
    for (int i = 0; i < 5; ++i) {
        recs.push_back(std::make_unique<Recorder>());
        recs[i]->close();
        timers.push_back(std::make_unique<CTimer>(("t" + std::to_string(i)).c_str(), manager));
        ASSERT_TRUE(timers[i]->start(recs[i]->proc(), 0));
        ASSERT_TRUE(recs[i]->waitEntered(1));
    }
    EXPECT_EQ(manager.idleThreadCount(), 0);
    std::vector<int> tids;
    for (auto& r : recs) {
        tids.push_back(r->threadIds().at(0));
    }
    for (int i = 0; i < 5; ++i) {
        recs[i]->open();
        if (i < 2) {
            ASSERT_TRUE(waitFor([&] { return manager.idleThreadCount() == i + 1; }));
        } else {
            // Returning thread i pushes thread i - 2 out of the pool.
            ASSERT_TRUE(waitFor([&] { return !CThreadManager::instance()->hasThread(tids[i - 2]); }));
        }
    }
    EXPECT_EQ(manager.idleThreadCount(), 2);
    EXPECT_TRUE(CThreadManager::instance()->hasThread(tids[3]));
    EXPECT_TRUE(CThreadManager::instance()->hasThread(tids[4]));
    std::string name;
    ASSERT_TRUE(CThreadManager::instance()->getThreadName(tids[4], name));
    EXPECT_EQ(name, "[Pooled]");
}

// Cut-off and left-over pooled threads leave on their quit flag; stopping
// them must not report threads that "have exited" (they just did, as asked).
TEST(TimerPool, ShrinkingThePoolAndDestroyingTheManagerStopThreadsQuietly)
{
    PrintCapture capture(Korvel::Infra::printLevelWarn);
    {
        std::atomic<uint64_t> now{1000};
        struct Clock
        {
            std::atomic<uint64_t>* now;
            uint64_t read() { return now->load(); }
        } clock{&now};
        CTimerManager local{TFunction0<uint64_t>(&Clock::read, &clock)};
        local.setIdleThreadLimit(1);
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<Recorder>> recs;
            std::vector<std::unique_ptr<CTimer>> timers;
            for (int i = 0; i < 4; ++i) {
                recs.push_back(std::make_unique<Recorder>());
                recs[i]->close();
                timers.push_back(std::make_unique<CTimer>("pooled", local));
                ASSERT_TRUE(timers[i]->start(recs[i]->proc(), 0));
                ASSERT_TRUE(recs[i]->waitEntered(1));
            }
            for (auto& rec : recs) {
                rec->open();
                ASSERT_TRUE(rec->waitReturned(1));
            }
            ASSERT_TRUE(waitFor([&] { return local.idleThreadCount() == 1; }));
        }
    }
    EXPECT_FALSE(capture.contains("CThread::")) << capture.text();
}

TEST_F(TimerTest, PooledThreadCarriesTheTimerNameAndWatchdogWhileRunning)
{
    Recorder rec;
    rec.close();
    CTimer timer("named run", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 0, 0, 0, 1));
    ASSERT_TRUE(rec.waitEntered(1));
    const int tid = rec.threadIds().at(0);
    std::string name;
    ASSERT_TRUE(CThreadManager::instance()->getThreadName(tid, name));
    EXPECT_EQ(name, "named run");
    std::string late;
    ASSERT_TRUE(waitFor([&] {
        CThreadManager::instance()->getTimeoutThreads(late);
        return late.find("named run(" + std::to_string(tid) + ")") != std::string::npos;
    }));
    rec.open();
    ASSERT_TRUE(waitFor([&] {
        std::string now;
        return CThreadManager::instance()->getThreadName(tid, now) && now == "[Pooled]";
    }));
}

TEST_F(TimerTest, StatisticsSumTheRunTimeOnlyWhenOn)
{
    Recorder rec;
    rec.onRun = [](unsigned long) { CThread::sleep(3); };
    CTimer timer("measured", manager);
    ASSERT_TRUE(timer.start(rec.proc(), 10));
    timer.setStatistics(true);
    advanceTo(1011);
    ASSERT_TRUE(rec.waitReturned(1));
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    EXPECT_GE(timer.totalRunTime(), 3000u);
    const uint64_t total = timer.totalRunTime();
    ASSERT_TRUE(timer.start(rec.proc(), 10)); // start switches statistics off
    advanceTo(1022);
    ASSERT_TRUE(rec.waitReturned(2));
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    EXPECT_EQ(timer.totalRunTime(), total);
}

TEST_F(TimerTest, ManagerTimeGoingBackwardsEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    advanceTo(2000);
    EXPECT_DEATH(advanceTo(1999), "m_time > old");
}

// The process-wide manager runs on the real clock with its own thread.
TEST(TimerManager, ProcessWideManagerFiresOnItsOwnThread)
{
    Recorder rec;
    CTimer timer("real clock");
    ASSERT_TRUE(timer.start(rec.proc(), 20, 0, 5));
    ASSERT_TRUE(rec.waitReturned(1));
    EXPECT_EQ(rec.params(), std::vector<unsigned long>{5});
    EXPECT_TRUE(timer.isCalled());
    EXPECT_EQ(CTimerManager::instance(), CTimerManager::instance());
    timer.Stop();

    CTimer never("never started"); // destroyed without ever reaching a manager
}
