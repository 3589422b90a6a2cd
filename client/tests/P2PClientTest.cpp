// The port client against the real tunnel library; links come from loopback
// device ends, so no signalling server is asked. The timers' slots are called
// directly instead of waiting for the timers.

#include "services/P2PClient.h"

#include "tests/ActiveTimers.h"

#include "KVProxy.h"

#include "ChannelLoopback.h"
#include "LoopbackLinkSource.h"
#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Korvel::Testing::waitFor;
using Korvel::Tou::Testing::connectLoopback;
using Korvel::Tou::Testing::echoesExactly;
using Korvel::Tou::Testing::EchoServer;
using Korvel::Tou::Testing::LinkPlan;
using Korvel::Tou::Testing::LoopbackLinks;
using Korvel::Tou::Testing::randomBytes;

class P2PClientTest : public ::testing::Test
{
protected:
    // Asks like the page does, ticking the check between the requests, until
    // a port comes back or the limit passes.
    int portOnceReady(const QString& device, int target = 554)
    {
        int port = 0;
        waitFor([&] {
            client.OnP2PPortCheckTimeout();
            port = 0;
            client.QueryPort(device, target, port);
            return port != 0;
        });
        return port;
    }

    EchoServer echo;
    LoopbackLinks links;
    CP2PClient client;
};

TEST_F(P2PClientTest, NothingHappensBeforeInitAndASecondInitChangesNothing)
{
    int port = 0;
    EXPECT_EQ(0, client.QueryPort("D1", echo.port(), port));
    EXPECT_EQ(0, port);
    EXPECT_EQ(-1, client.OpenPort("D1", echo.port()));
    EXPECT_EQ(0, links.asked());
    EXPECT_TRUE(ActiveTimerIntervals(client).isEmpty());

    client.Init("127.0.0.1", 9, "key");
    ASSERT_TRUE(client.HasHandle());
    client.Init("127.0.0.2", 9, "other");
    EXPECT_TRUE(client.HasHandle());
    EXPECT_EQ(1, client.OpenPort("D1", echo.port()));
    // The check of pending mappings every half second, of ready ones every two minutes.
    EXPECT_EQ(ActiveTimerIntervals(client), (QList<int>{500, 120000}));
    EXPECT_EQ(1, client.OpenPort("D1", echo.port()));
    EXPECT_EQ(1, links.asked());
}

TEST_F(P2PClientTest, PageGetsZeroUntilReadyThenAPortThatCarriesData)
{
    client.Init("127.0.0.1", 9, "key");
    int port = 0;
    EXPECT_EQ(1, client.QueryPort("D1", echo.port(), port));
    EXPECT_EQ(0, port);
    port = portOnceReady("D1", echo.port());
    ASSERT_GT(port, 0);
    EXPECT_EQ(1, client.ReadyCount());
    // Another target port of the same device: the same mapping.
    int again = 0;
    EXPECT_EQ(0, client.QueryPort("D1", 80, again));
    EXPECT_EQ(port, again);
    EXPECT_EQ(0, client.OpenPort("D1", 80));
    EXPECT_EQ(1, links.asked());

    const int player = connectLoopback(uint16_t(port));
    EXPECT_TRUE(echoesExactly(player, randomBytes(1 << 20, 5)));
    ::close(player);
}

TEST_F(P2PClientTest, FailedMappingIsDroppedSoTheDeviceCanBeMappedAgain)
{
    client.Init("127.0.0.1", 9, "key");
    links.setPlan(LinkPlan::fail);
    int port = 0;
    client.QueryPort("D1", echo.port(), port);
    ASSERT_TRUE(waitFor([&] {
        client.OnP2PPortCheckTimeout();
        return client.PendingCount() == 0;
    }));
    links.setPlan(LinkPlan::link);
    EXPECT_GT(portOnceReady("D1", echo.port()), 0);
    EXPECT_EQ(2, links.asked());
}

TEST_F(P2PClientTest, DroppedChannelIsMappedAnewOnANewPortAndTheOldOneGoes)
{
    client.Init("127.0.0.1", 9, "key");
    const int first = portOnceReady("D1", echo.port());
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitFor([&] { return links.connected(0); }));
    links.sendDisconnect(0);
    // The proxy client drops the mapping at its next once-a-second work.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int port = 0;
    EXPECT_EQ(1, client.QueryPort("D1", echo.port(), port));
    EXPECT_EQ(0, port);
    const int second = portOnceReady("D1", echo.port());
    EXPECT_GT(second, 0);
    EXPECT_EQ(2, links.asked());
    // The old mapping is gone from the proxy client (asked of it: another
    // process may listen on that number by now).
    int state = -1;
    EXPECT_EQ(0, KVProxyClientChannelstate(client.Handle(), uint16_t(first), &state));
    EXPECT_EQ(2, state);

    // The state tick keeps a connected mapping.
    client.OnP2PPortStateTimeout();
    EXPECT_EQ(1, client.ReadyCount());
}

} // namespace
