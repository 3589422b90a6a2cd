#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "korvel/tou/channel/ProxySingleThreadPool.h"

using Korvel::Tou::CProxySingleThreadPool;
using Korvel::Tou::ProxyTask;

namespace {

bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A pump whose behaviour each test sets; it counts its calls.
struct Pump
{
    bool run()
    {
        const int call = ++calls;
        return action ? action(call) : keep;
    }
    ProxyTask task() { return ProxyTask(&Pump::run, this); }

    std::atomic<int> calls{0};
    bool keep = true;
    std::function<bool(int)> action;
};

// Lets the given pool run at least two full passes after the call.
void letPassesRun(CProxySingleThreadPool& pool, Pump& marker)
{
    pool.addTask(marker.task());
    const int seen = marker.calls.load();
    ASSERT_TRUE(waitUntil([&] { return marker.calls.load() >= seen + 3; }));
    ASSERT_TRUE(pool.removeTask(marker.task()));
}

} // namespace

TEST(ProxySingleThreadPool, SingletonKeepsTheFirstThreadCount)
{
    std::vector<std::thread> callers;
    std::atomic<CProxySingleThreadPool*> seen[4] = {};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&seen, i] { seen[i] = CProxySingleThreadPool::getInstance(1); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    CProxySingleThreadPool* const pool = CProxySingleThreadPool::getInstance(4);
    for (auto& each : seen) {
        EXPECT_EQ(each.load(), pool);
    }
    EXPECT_EQ(pool->threadCount(), 1);
}

TEST(ProxySingleThreadPool, NewTaskGoesToTheLeastLoadedLowestThread)
{
    CProxySingleThreadPool pool(2);
    Pump pumps[6];
    for (int i = 0; i < 4; ++i) {
        pool.addTask(pumps[i].task());
    }
    ASSERT_EQ(pool.taskCount(0), 2);
    ASSERT_EQ(pool.taskCount(1), 2);
    pool.addTask(pumps[4].task()); // a tie: thread 0
    EXPECT_EQ(pool.taskCount(0), 3);
    EXPECT_EQ(pool.taskCount(1), 2);

    ASSERT_TRUE(pool.removeTask(pumps[3].task())); // 3 and 1
    pool.addTask(pumps[5].task());
    EXPECT_EQ(pool.taskCount(0), 3);
    EXPECT_EQ(pool.taskCount(1), 2);
    EXPECT_EQ(pool.taskCount(2), -1);
}

TEST(ProxySingleThreadPool, RemovesOnlyWhatWasAddedAndOnlyOnce)
{
    CProxySingleThreadPool pool(1);
    Pump added;
    Pump never;
    pool.addTask(added.task());
    EXPECT_FALSE(pool.removeTask(never.task()));
    EXPECT_EQ(pool.taskCount(0), 1);
    EXPECT_TRUE(pool.removeTask(added.task()));
    EXPECT_FALSE(pool.removeTask(added.task()));
    EXPECT_EQ(pool.taskCount(0), 0);
}

TEST(ProxySingleThreadPool, TaskAnsweringFalseRunsOnce)
{
    CProxySingleThreadPool pool(1);
    Pump once;
    once.keep = false;
    Pump marker;
    pool.addTask(once.task());
    ASSERT_TRUE(waitUntil([&] { return once.calls.load() == 1; }));
    letPassesRun(pool, marker);
    EXPECT_EQ(once.calls.load(), 1);
    EXPECT_EQ(pool.taskCount(0), 0);
    EXPECT_FALSE(pool.removeTask(once.task()));
}

// A channel removes its pump and is then destroyed: the pump must not be
// running, nor run again.
TEST(ProxySingleThreadPool, RemoveWaitsForTheRunningPass)
{
    CProxySingleThreadPool pool(1);
    std::atomic<bool> entered{false};
    std::atomic<bool> removerStarted{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> removedWhileRunning{false};
    Pump slow;
    slow.action = [&](int call) {
        if (call == 1) {
            entered = true;
            waitUntil([&] { return removerStarted.load(); });
            // Gives a remover that does not wait the time to return.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            removedWhileRunning = removed.load();
        }
        return true;
    };
    pool.addTask(slow.task());
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    std::thread remover([&] {
        removerStarted = true;
        EXPECT_TRUE(pool.removeTask(slow.task()));
        removed = true;
    });
    remover.join();
    const int callsAtRemoval = slow.calls.load();
    Pump marker;
    letPassesRun(pool, marker);
    EXPECT_FALSE(removedWhileRunning.load());
    EXPECT_EQ(slow.calls.load(), callsAtRemoval);
}

TEST(ProxySingleThreadPool, TasksMayChangeTheirOwnThreadsList)
{
    CProxySingleThreadPool pool(1);
    Pump selfRemover;
    Pump victim;
    Pump victimRemover;
    Pump adder;
    Pump added;
    Pump marker;
    // Removes itself and still answers false: dropped once, not twice.
    selfRemover.action = [&](int) {
        EXPECT_TRUE(pool.removeTask(selfRemover.task()));
        return false;
    };
    // Removes a task later in the same pass: it must not run.
    victimRemover.action = [&](int call) {
        if (call == 1) {
            EXPECT_TRUE(pool.removeTask(victim.task()));
        }
        return true;
    };
    adder.action = [&](int call) {
        if (call == 1) {
            pool.addTask(added.task());
        }
        return true;
    };
    // Registered from inside a pass, so all of them meet in that same pass.
    Pump setup;
    setup.action = [&](int) {
        pool.addTask(selfRemover.task());
        pool.addTask(victimRemover.task());
        pool.addTask(victim.task());
        pool.addTask(adder.task());
        return false;
    };
    pool.addTask(setup.task());
    ASSERT_TRUE(waitUntil([&] { return added.calls.load() >= 1; }));
    letPassesRun(pool, marker);

    EXPECT_EQ(selfRemover.calls.load(), 1);
    EXPECT_EQ(setup.calls.load(), 1);
    EXPECT_EQ(victim.calls.load(), 0);
    // victimRemover, adder and added remain.
    EXPECT_EQ(pool.taskCount(0), 3);
    EXPECT_TRUE(pool.removeTask(victimRemover.task()));
    EXPECT_TRUE(pool.removeTask(adder.task()));
    EXPECT_TRUE(pool.removeTask(added.task()));
    EXPECT_FALSE(pool.removeTask(victim.task()));
    EXPECT_EQ(pool.taskCount(0), 0);
}

TEST(ProxySingleThreadPool, DestroyedPoolStopsItsThreads)
{
    for (int round = 0; round < 5; ++round) {
        // The pumps die right after the pool: a thread still running would
        // call into them (the sanitizer builds see that).
        Pump pumps[3];
        int before = 0;
        {
            CProxySingleThreadPool pool(3);
            for (auto& pump : pumps) {
                pool.addTask(pump.task());
            }
            ASSERT_TRUE(waitUntil([&] { return pumps[0].calls > 0 && pumps[1].calls > 0 && pumps[2].calls > 0; }));
        }
        before = pumps[0].calls + pumps[1].calls + pumps[2].calls;
        EXPECT_GE(before, 3);
    }
}

TEST(ProxySingleThreadPool, ZeroThreadCountStillGivesAWorker)
{
    CProxySingleThreadPool pool(0);
    Pump pump;
    EXPECT_EQ(pool.threadCount(), 1);
    pool.addTask(pump.task());
    EXPECT_TRUE(waitUntil([&] { return pump.calls.load() > 0; }));
}
