#include "korvel/infra/Thread.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/ThreadLoadingController.h"
#include "korvel/infra/ThreadManager.h"
#include "korvel/infra/Time.h"

#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using Korvel::Infra::CThread;
using Korvel::Infra::CThreadLoadingController;
using Korvel::Infra::CThreadManager;
using Korvel::Infra::currentThreadId;
using Korvel::Infra::monotonicMilliseconds;
using Korvel::Testing::PrintCapture;
using Korvel::Testing::waitFor;

namespace {

// A worker whose body is a loop around a step the test supplies; the step
// returns false to leave the loop by itself.
class Worker : public CThread
{
public:
    explicit Worker(const char* name = "worker", int priority = 64, int policy = 0, int stackSize = 0)
        : CThread(name, priority, policy, stackSize)
    {
    }
    ~Worker() override
    {
        if (!hasExited()) {
            DestroyThread();
        }
    }

    std::function<bool()> step = [] {
        CThread::sleep(1);
        return true;
    };
    std::atomic<int> passes{0};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<int> bodyId{0};

protected:
    void threadProc() override
    {
        bodyId = currentThreadId();
        ++entered;
        while (keepRunning()) {
            ++passes;
            if (!step()) {
                break;
            }
        }
        ++left;
    }
};

std::string systemNameOf(int tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

TEST(Thread, StartStopAndRefusalsFollowTheLifeCycle)
{
    PrintCapture log;
    Worker w;
    EXPECT_EQ(w.threadId(), -1);
    EXPECT_TRUE(w.hasExited());
    EXPECT_FALSE(w.DestroyThread());
    EXPECT_TRUE(log.contains("CThread::DestroyThread() thread 'worker' has exited!\n"));
    EXPECT_FALSE(w.cancelThread());
    EXPECT_TRUE(log.contains("CThread::cancelThread() thread 'worker' not exist!\n"));

    ASSERT_TRUE(w.CreateThread());
    EXPECT_TRUE(w.keepRunning());
    EXPECT_FALSE(w.hasExited());
    log.clear();
    EXPECT_FALSE(w.CreateThread());
    EXPECT_TRUE(log.contains("CThread::CreateThread() thread 'worker' is still running!\n"));
    EXPECT_TRUE(log.contains("this:")); // the located prefix

    ASSERT_TRUE(waitFor([&] { return w.passes > 0; }));
    const int firstId = w.threadId();
    EXPECT_EQ(firstId, w.bodyId.load());
    EXPECT_TRUE(CThreadManager::instance()->hasThread(firstId));

    EXPECT_TRUE(w.DestroyThread());
    EXPECT_EQ(w.left.load(), 1); // DestroyThread returned only after the body left
    EXPECT_TRUE(w.hasExited());
    EXPECT_FALSE(CThreadManager::instance()->hasThread(firstId));
    log.clear();
    EXPECT_FALSE(w.DestroyThread());
    EXPECT_TRUE(log.contains("CThread::DestroyThread() thread 'worker' has been destroyed!\n"));

    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.entered == 2; }));
    EXPECT_TRUE(w.cancelThread());
    EXPECT_FALSE(w.keepRunning());
    ASSERT_TRUE(waitFor([&] { return w.hasExited(); }));
    EXPECT_EQ(w.left.load(), 2);
}

TEST(Thread, DestroyFromInsideTheBodyReturnsAtOnce)
{
    Worker w;
    std::atomic<int> result{-1};
    w.step = [&] {
        result = w.DestroyThread() ? 1 : 0;
        return true; // the loop test ends the body
    };
    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.hasExited(); }));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(w.passes.load(), 1);
}

TEST(Thread, BodyThatReturnsByItselfLeavesTheThreadIdleAndRestartable)
{
    PrintCapture log;
    Worker w;
    w.step = [] { return false; };
    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.hasExited(); }));
    EXPECT_FALSE(w.DestroyThread());
    EXPECT_TRUE(log.contains("has exited!"));
    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.left == 2; }));
}

TEST(Thread, DestructorWaitsForTheBodyToLeave)
{
    std::atomic<bool> leftBody{false};
    class Slow : public CThread
    {
    public:
        explicit Slow(std::atomic<bool>& flag) : CThread("slow"), m_flag(flag) {}
        ~Slow() override { DestroyThread(); }

    protected:
        void threadProc() override
        {
            while (keepRunning()) {
                sleep(30);
            }
            sleep(20);
            m_flag = true;
        }

    private:
        std::atomic<bool>& m_flag;
    };
    auto* slow = new Slow(leftBody);
    ASSERT_TRUE(slow->CreateThread());
    delete slow;
    EXPECT_TRUE(leftBody.load());
}

// A thread whose body deletes its own object must neither hang nor touch the
// freed object.
TEST(Thread, ObjectDestroyedOnItsOwnThreadDoesNotWaitForItself)
{
    static std::atomic<int> bodyTid{0};
    static std::atomic<bool> deleted{false};
    class SelfDestroying : public CThread
    {
    public:
        SelfDestroying() : CThread("self destroying thread name") {}
        ~SelfDestroying() override { DestroyThread(); }

    protected:
        void threadProc() override
        {
            bodyTid = currentThreadId();
            delete this;
            deleted = true;
        }
    };
    auto* t = new SelfDestroying;
    ASSERT_TRUE(t->CreateThread());
    ASSERT_TRUE(waitFor([&] { return deleted.load(); }));
    ASSERT_TRUE(waitFor([&] { return !CThreadManager::instance()->hasThread(bodyTid); }));
}

// Starts, stops, cancels and destructions from several threads at once, many
// times: the object must never be freed under a running body, no call may
// hang, and every started body leaves.
TEST(Thread, ConcurrentStartStopAndDestroyNeverHangOrRace)
{
    PrintCapture quiet(0);
    for (int round = 0; round < 100; ++round) {
        auto* w = new Worker("racer");
        w->step = [] {
            std::this_thread::yield();
            return true;
        };
        std::atomic<int> started{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int c = 0; c < 3; ++c) {
            callers.emplace_back([&, c] {
                go.wait(false);
                for (int i = 0; i < 4; ++i) {
                    switch ((c + i + round) % 3) {
                    case 0:
                        if (w->CreateThread()) {
                            ++started;
                        }
                        break;
                    case 1:
                        w->DestroyThread();
                        break;
                    default:
                        w->cancelThread();
                        break;
                    }
                }
            });
        }
        go = true;
        go.notify_all();
        for (auto& t : callers) {
            t.join();
        }
        if (round % 2 == 0 && w->CreateThread()) {
            ++started;
        }
        // Whatever the callers left behind, a destroy returns only once every
        // body that was started has entered and left: none still runs when
        // the object goes.
        w->DestroyThread();
        EXPECT_TRUE(w->hasExited()) << "round " << round;
        EXPECT_EQ(w->entered.load(), started.load()) << "round " << round;
        EXPECT_EQ(w->entered.load(), w->left.load()) << "round " << round;
        delete w;
    }
}

TEST(Thread, CreateThenImmediateDestroyManyTimes)
{
    PrintCapture quiet(0);
    for (int i = 0; i < 200; ++i) {
        Worker w;
        ASSERT_TRUE(w.CreateThread());
        if (i % 2 == 0) {
            EXPECT_TRUE(w.DestroyThread());
            EXPECT_TRUE(w.hasExited());
            EXPECT_EQ(w.entered.load(), w.left.load());
        }
    }
}

TEST(Thread, PriorityLevelsFollowTheTable)
{
    const std::pair<int, int> table[] = {
        {0, 15},    {5, 15},  {6, 2},     {59, 2},           {60, 1},          {63, 1},
        {64, 0},    {68, 0},  {69, -1},   {72, -1},          {73, -2},         {126, -2},
        {127, -15}, {-1, 15}, {128, -15}, {2000000000, -15}, {-2000000000, 15}};
    for (const auto& [priority, level] : table) {
        EXPECT_EQ(CThread::mapPriority(priority, 0), level) << priority;
    }
    EXPECT_EQ(CThread::mapPriority(64, 1), 15);
    EXPECT_EQ(CThread::mapPriority(127, 1), 15);
}

// Raised and real-time priorities are not granted to a normal process; the
// thread must start and report success all the same. Lowered ones apply.
TEST(Thread, RefusedOrLoweredPrioritiesNeverFailAStart)
{
    Worker high("high", 1, 1);
    ASSERT_TRUE(high.CreateThread());
    Worker low("low", 127, 0);
    ASSERT_TRUE(low.CreateThread());
    ASSERT_TRUE(waitFor([&] { return high.passes > 0 && low.passes > 0; }));
    EXPECT_TRUE(high.keepRunning());
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(low.threadId())), 19);
    EXPECT_TRUE(high.DestroyThread());
    EXPECT_TRUE(low.DestroyThread());
}

TEST(Thread, SmallStackSizeStillStarts)
{
    Worker w("small stack", 64, 0, 70000);
    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.passes > 0; }));
}

TEST(Thread, LongNamesKeep31CharactersAndTheSystemGets15)
{
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    Worker w(forty.c_str());
    EXPECT_EQ(w.name(), forty.substr(0, 31));
    Worker unnamed(nullptr);
    EXPECT_EQ(unnamed.name(), "Nonamed");

    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.passes > 0; }));
    EXPECT_EQ(systemNameOf(w.threadId()), forty.substr(0, 15));
    std::string recorded;
    ASSERT_TRUE(CThreadManager::instance()->getThreadName(w.threadId(), recorded));
    EXPECT_EQ(recorded, forty.substr(0, 31));

    w.rename("link through client thread");
    EXPECT_EQ(w.name(), "link through client thread");
    EXPECT_EQ(systemNameOf(w.threadId()), "link through cl");
    w.rename(nullptr);
    EXPECT_EQ(w.name(), "Nonamed");
    EXPECT_FALSE(CThreadManager::instance()->getThreadName(-5, recorded));
}

TEST(Thread, WatchdogDeadlinesShowInTheRegistry)
{
    Worker a("a");
    Worker b("b");
    Worker fine("fine");
    std::string names;
    // Registered in this order, so the registry lists a, b, fine.
    for (Worker* w : {&fine, &b, &a}) {
        ASSERT_TRUE(w->CreateThread());
        ASSERT_TRUE(waitFor([&] { return w->passes > 0; }));
    }
    // Other tests' threads may be registered with deadlines of their own.
    auto ours = [&](const std::string& all) {
        std::string result;
        for (Worker* w : {&a, &b}) {
            const std::string entry = w->name() + "(" + std::to_string(w->threadId()) + ")";
            if (all.find(entry) != std::string::npos) {
                result += entry;
            }
        }
        return result;
    };

    fine.setTimeout(100000);
    EXPECT_FALSE(fine.timedOut());
    a.setTimeout(100000);
    EXPECT_FALSE(a.timedOut());
    // Deadlines already behind (the clock starts at 0 with the process).
    ASSERT_TRUE(waitFor([] { return monotonicMilliseconds() > 5; }));
    a.setTimeoutAt(1, 0);
    b.setTimeoutAt(2, 0);
    EXPECT_TRUE(a.timedOut());
    EXPECT_TRUE(CThreadManager::instance()->getTimeoutThreads(names));
    const std::string expected =
        "a(" + std::to_string(a.threadId()) + ")b(" + std::to_string(b.threadId()) + ")";
    EXPECT_EQ(ours(names), expected);
    EXPECT_NE(names.find(expected), std::string::npos); // most recent first, nothing in between

    {
        PrintCapture log(Korvel::Infra::printLevelInfo);
        CThreadManager::instance()->markMainThread();
        CThreadManager::instance()->printThreads();
        const std::string text = log.text();
        EXPECT_NE(text.find("Threads:\n"), std::string::npos);
        EXPECT_NE(text.find("               Name            TID  Prior State\n"), std::string::npos);
        EXPECT_NE(text.find(std::string(55, '_') + "\n"), std::string::npos);
        char line[128];
        std::snprintf(line, sizeof(line), "%24s   %8d  %3d  %s\n", "Main", currentThreadId(), 64, "Normal");
        EXPECT_NE(text.find(line), std::string::npos);
        std::snprintf(line, sizeof(line), "%24s   %8d  %3d  %s\n", "a", a.threadId(), 64, "Timeout");
        EXPECT_NE(text.find(line), std::string::npos);
        std::snprintf(line, sizeof(line), "%24s   %8d  %3d  %s\n", "fine", fine.threadId(), 64, "Normal");
        EXPECT_NE(text.find(line), std::string::npos);
    }

    a.setTimeout(0);
    b.setTimeoutAt(0, 0);
    EXPECT_FALSE(a.timedOut());
    CThreadManager::instance()->getTimeoutThreads(names);
    EXPECT_EQ(ours(names), "");
}

TEST(Thread, CallerTimeoutReachesOnlyRegisteredBodies)
{
    EXPECT_FALSE(CThread::setCallerTimeout(10));
    Worker w;
    std::atomic<int> result{-1};
    w.step = [&] {
        result = CThread::setCallerTimeout(100000) ? 1 : 0;
        return false;
    };
    ASSERT_TRUE(w.CreateThread());
    ASSERT_TRUE(waitFor([&] { return w.hasExited(); }));
    EXPECT_EQ(result.load(), 1);
}

TEST(Thread, TerminateIsReportedUnsupportedButStopsTheThread)
{
    PrintCapture log;
    Worker w;
    ASSERT_TRUE(w.CreateThread());
    EXPECT_FALSE(w.terminateThread());
    EXPECT_TRUE(w.hasExited());
    EXPECT_TRUE(log.contains("not supported"));
}

TEST(Thread, LoadAcceptsOnlyPercentages)
{
    EXPECT_EQ(CThread::load(1), 1);
    EXPECT_EQ(CThread::load(100), 100);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CThread::load(0), "percent >= 1 && percent <= 100");
    EXPECT_DEATH(CThread::load(101), "percent >= 1 && percent <= 100");
}

TEST(ThreadLoadingController, RunsWhileKeysAreRegistered)
{
    CThreadLoadingController* controller = CThreadLoadingController::instance();
    EXPECT_EQ(controller->name(), "ThreadLoadingControl");
    controller->add(7, 1, 3);
    ASSERT_TRUE(controller->keepRunning());
    CThreadLoadingController::Entry e{};
    // One run tick for every three idle ones: (0,1) (1,1) (1,2), then back to 0/0.
    ASSERT_TRUE(waitFor([&] { return controller->entry(7, e) && e.runTicks == 1 && e.idleTicks == 2; }));
    ASSERT_TRUE(waitFor([&] { return controller->entry(7, e) && e.runTicks == 0 && e.idleTicks == 1; }));
    controller->remove(7);
    EXPECT_TRUE(controller->hasExited());
    EXPECT_FALSE(controller->entry(7, e));
}
