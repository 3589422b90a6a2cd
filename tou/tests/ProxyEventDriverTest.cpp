#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"

using Korvel::Testing::waitFor;
using Korvel::Tou::CProxyEventDriver;

namespace {

struct TickCounter
{
    void tick()
    {
        onDriverThread = CProxyEventDriver::isDriverThread();
        ++ticks;
    }
    CProxyEventDriver::Tick callback() { return CProxyEventDriver::Tick(&TickCounter::tick, this); }
    std::atomic<int> ticks{0};
    std::atomic<bool> onDriverThread{false};
};

struct ReadyHandler
{
    bool onReady(int fd)
    {
        // The thread first: a test that sees the read may look at it at once.
        thread = static_cast<int>(::syscall(SYS_gettid));
        char byte;
        if (::read(fd, &byte, 1) == 1) {
            ++reads;
        }
        return true;
    }
    std::atomic<int> reads{0};
    std::atomic<int> thread{-1};
};

} // namespace

TEST(ProxyEventDriver, TicksWithoutAnyReactor)
{
    TickCounter counter;
    CProxyEventDriver driver(counter.callback());
    EXPECT_TRUE(waitFor([&] { return counter.ticks.load() >= 3; }));
    // Where the application's handlers run, and nowhere else.
    EXPECT_TRUE(counter.onDriverThread);
    EXPECT_FALSE(CProxyEventDriver::isDriverThread());
}

TEST(ProxyEventDriver, OneReactorRunsReadyHandlersOnTheDriverThread)
{
    TickCounter counter;
    CProxyEventDriver driver(counter.callback());
    const auto reactor = driver.getReactor();
    EXPECT_EQ(reactor.get(), driver.getReactor().get());

    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ReadyHandler handler;
    ASSERT_EQ(
        0, reactor->registFd(pair[0], Korvel::Tou::IReactorImp::Handler(&ReadyHandler::onReady, &handler)));
    ASSERT_EQ(1, ::write(pair[1], "x", 1));
    EXPECT_TRUE(waitFor([&] { return handler.reads.load() == 1; }));
    EXPECT_EQ(driver.threadId(), handler.thread.load());

    driver.stopThread();
    reactor->unregistFd(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(ProxyEventDriver, StoppedDriverNeverTicksAgainAndStopsTwiceAtOnce)
{
    TickCounter counter;
    auto driver = std::make_unique<CProxyEventDriver>(counter.callback());
    ASSERT_TRUE(waitFor([&] { return counter.ticks.load() >= 1; }));
    driver->stopThread();
    const int seen = counter.ticks.load();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver->stopThread());
    driver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(seen, counter.ticks.load());
}
