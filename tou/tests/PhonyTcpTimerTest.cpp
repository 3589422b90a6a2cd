#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/tou/ptcp/PhonyTcpTimer.h"

namespace Korvel::Tou {
namespace {

std::atomic<int> g_ticks[CPhonyTcpTimer::kSlots + 1];

template <int N> void tick(uint64_t)
{
    ++g_ticks[N];
}

template <int... N> std::vector<CPhonyTcpTimer::Proc> procs(std::integer_sequence<int, N...>)
{
    return {CPhonyTcpTimer::Proc(&tick<N>)...};
}

TEST(PhonyTcpTimer, TableRefusesDuplicatesEmptyCallbacksAndASlotBeyond32)
{
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    ASSERT_EQ(0, timer->activeCount());
    std::vector<CPhonyTcpTimer::Proc> all =
        procs(std::make_integer_sequence<int, CPhonyTcpTimer::kSlots + 1>());
    EXPECT_EQ(CPhonyTcpTimer::addEmpty, timer->addSlot(CPhonyTcpTimer::Proc(), 0));
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(i + 1, timer->addSlot(all[size_t(i)], CPhonyTcpTimer::positionFirstFree));
    }
    EXPECT_EQ(CPhonyTcpTimer::addDuplicate, timer->addSlot(all[0], 0));
    EXPECT_EQ(CPhonyTcpTimer::addFull, timer->addSlot(all.back(), 0));
    EXPECT_FALSE(timer->add(all.back()));

    // Every active slot is called on the 10 ms tick.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_ticks[CPhonyTcpTimer::kSlots - 1].load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(g_ticks[0].load(), 2);
    EXPECT_GE(g_ticks[CPhonyTcpTimer::kSlots - 1].load(), 2);

    EXPECT_EQ(31, timer->removeSlot(all[5], true));
    EXPECT_EQ(-1, timer->removeSlot(all[5], false));
    EXPECT_TRUE(timer->add(all.back()));
    for (const CPhonyTcpTimer::Proc& proc : all) {
        timer->remove(proc);
    }
    EXPECT_EQ(0, timer->activeCount());
    // Once removed, a slot is not called again.
    int before = g_ticks[0].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before, g_ticks[0].load());
}

} // namespace
} // namespace Korvel::Tou
