#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "DeviceProcess.h"
#include "DeviceTestSupport.h"
#include "LinkTestSupport.h"
#include "korvel/tou/linkthrough/P2PLinkThroughClient.h"
#include "korvel/tou/linkthrough/P2PLinkThroughLocal.h"
#include "korvel/tou/linkthrough/P2PLinkThroughRelay.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "relay/RelayStandIn.h"
#include "signalling/SignallingStandIn.h"

namespace Korvel::Tou {
namespace {

using DeviceTest::freeUdpPort;
using LinkTest::DeviceProcess;
using LinkTest::LimitsScope;
using LinkTest::Reports;
using Testing::CRelayStandIn;
using Testing::CSignallingStandIn;

// The signalling and relay stand-ins and the real device program. Both ends
// announce 127.0.0.1 as their local address (the limits scope pins the
// client's), so no check leaves this host.
struct DeviceWorld
{
    explicit DeviceWorld(const LinkThroughLimits& limits)
        : scope(limits), lanPort(freeUdpPort()),
          device({"--server", "127.0.0.1:" + std::to_string(signalling.port()), "--id", "D1", "--lan-port",
                  std::to_string(lanPort)})
    {
        signalling.setRelayAddress(relay.address());
        server.serverAddress = "127.0.0.1";
        server.serverPort = signalling.port();
        server.passwordKey = "key";
        server.clientName = "client";
    }
    bool online() { return device.waitForLine("state 3", 10000) && signalling.isDeviceRegistered("D1"); }
    // The device made a channel server for the link; under a sanitizer on a
    // busy machine that can take some seconds.
    bool channelsReach(long count)
    {
        return LinkTest::stepUntil([] {}, [&] { return device.lastValue("channels") >= count; }, 10000);
    }

    LimitsScope scope;
    CSignallingStandIn signalling;
    CRelayStandIn relay;
    uint16_t lanPort;
    DeviceProcess device;
    P2PConfig server;
};

Memory::TSharedPtr<CProxyP2PClient> onlineHolder(const P2PConfig& config)
{
    Memory::TSharedPtr<CProxyP2PClient> holder(new CProxyP2PClient(CProxyP2PClient::roleClient));
    holder->startClient(config);
    return holder;
}

// A client's direct attempt: the device answers 100, then its STUN-learned
// candidates with version 5.0.0, and both ICE checks find the pair.
TEST(DeviceProgram, DirectAttemptReachesTheDevice)
{
    DeviceWorld world{LinkThroughLimits()};
    ASSERT_TRUE(world.online()) << "the device registers with the signalling server";
    Reports reports;
    CP2PLinkThroughClient link(onlineHolder(world.server), "D1", reports.handler(), PeerVersionHandler(),
                               false, 4242, 2);
    NATTraver::StunClientConfig stun{};
    std::strcpy(stun.server, "127.0.0.1");
    link.setStunConfig(stun);
    ASSERT_TRUE(LinkTest::stepUntil([&] { link.heartbeat(); }, [&] { return reports.count() > 0; }, 12000));
    const Reports::Report r = reports.last();
    ASSERT_EQ(kLinkSucceeded, r.result);
    EXPECT_EQ(kLinkP2P, r.linkType);
    EXPECT_EQ("5.0.0", r.info.peerVersion);
    EXPECT_STREQ("127.0.0.1", r.info.connection.remote.host);

    std::vector<std::string> statuses;
    for (const auto& d : world.signalling.datagrams()) {
        if (d.incoming && d.bytes.rfind("HTTP/1.1 ", 0) == 0 &&
            CSignallingStandIn::headerValue(d.bytes, "CSeq") == std::to_string(link.getSeq())) {
            statuses.push_back(d.bytes.substr(9, d.bytes.find("\r\n") - 9));
        }
    }
    // A slow device may see a resend of the request before it answers it
    // and say 100 again; the final answer still follows the first 100.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ("100 Trying", statuses[0]);
    EXPECT_NE(statuses.end(), std::find(statuses.begin() + 1, statuses.end(), "200 Server Nat Info!"));
    EXPECT_TRUE(world.channelsReach(1)) << "the finished link became a channel server";
}

// A client's relay attempt: the device answers the agent from its link
// socket, and the agent becomes the client's far end.
TEST(DeviceProgram, RelayAttemptReachesTheDevice)
{
    DeviceWorld world{LinkThroughLimits()};
    ASSERT_TRUE(world.online());
    Reports reports;
    CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 2, 8080);
    link.setPeerVersion("5.0.0");
    ASSERT_TRUE(LinkTest::stepUntil([&] { link.heartbeat(Infra::monotonicMilliseconds()); },
                                    [&] { return reports.count() > 0; }, 12000));
    const Reports::Report r = reports.last();
    ASSERT_EQ(kLinkSucceeded, r.result);
    EXPECT_EQ(kLinkRelay, r.linkType);
    EXPECT_EQ("5.0.0", r.info.peerVersion);
    EXPECT_GE(world.relay.forwardedToClient(), 1u) << "the device's answer came through the agent";
    EXPECT_TRUE(world.channelsReach(1));
}

// A client's LAN attempt: the broadcast reaches the device's listener, whose
// link answers from its own socket to the sender; the attempt's resends from
// the same socket make no second link.
TEST(DeviceProgram, LanAttemptReachesTheDeviceOnce)
{
    DeviceWorld world{LinkThroughLimits()};
    LinkThroughLimits lan = getLinkThroughLimits();
    lan.broadcastAddress = "127.0.0.1";
    lan.broadcastPort = world.lanPort;
    setLinkThroughLimits(lan);
    ASSERT_TRUE(world.online());
    Reports reports;
    CP2PLinkThroughLocal link("D1", reports.handler(), 0, 4321);
    ASSERT_TRUE(LinkTest::stepUntil([&] { link.heartbeat(Infra::monotonicMilliseconds()); },
                                    [&] { return reports.count() > 0; }, 5000));
    const Reports::Report r = reports.last();
    ASSERT_EQ(kLinkSucceeded, r.result);
    EXPECT_EQ(kLinkLocal, r.linkType);
    EXPECT_STREQ("127.0.0.1", r.info.connection.remote.host);
    EXPECT_NE(world.lanPort, r.info.connection.remote.port) << "the answer comes from the link's own socket";
    ASSERT_TRUE(world.channelsReach(1));

    // Three requests from one other sender: one link, one answer.
    LinkTest::Endpoint sender;
    const std::string request = "KVGET /device/D1/local-channel HTTP/1.1\r\nCSeq: 1\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        sender.sendTo("127.0.0.1", world.lanPort, request);
    }
    LinkTest::Endpoint::Datagram answer;
    ASSERT_TRUE(sender.receive(answer, 2000));
    EXPECT_EQ(0u, answer.bytes.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(sender.receive(answer, 300)) << "repeats make no second link";
    EXPECT_TRUE(world.channelsReach(2));
    EXPECT_EQ(2, world.device.lastValue("channels"));
}

} // namespace
} // namespace Korvel::Tou
