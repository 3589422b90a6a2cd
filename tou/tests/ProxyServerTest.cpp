#include <gtest/gtest.h>

#include "ChannelLoopback.h"
#include "DeviceTestSupport.h"
#include "LogLines.h"

#include <string>
#include <vector>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/linkthrough/LinkThroughServer.h"
#include "korvel/tou/linkthrough/P2PLinkThroughServer.h"
#include "korvel/tou/p2psdk/P2PDevice.h"
#include "korvel/tou/p2psdk/UdpClient.h"
#include "korvel/tou/proxy/ProxyServerImpl.h"
#include "signalling/SignallingStandIn.h"

namespace Korvel::Tou {
namespace {

using DeviceTest::freeUdpPort;
using Korvel::Testing::CSignallingStandIn;
using Korvel::Testing::waitFor;
using SocketPtr = Memory::TSharedPtr<NATTraver::Socket>;

// A device-side proxy server logged in to the signalling stand-in, its LAN
// listener on a port of its own.
struct ServerRig
{
    ServerRig()
    {
        setP2PDeviceLanPort(freeUdpPort());
        server.reset(new CProxyServerImpl("127.0.0.1", signalling.port(), "key", "D1"));
    }
    ~ServerRig()
    {
        server.reset();
        setP2PDeviceLanPort(kLanBroadcastPort);
    }
    uint16_t deviceEndpoint()
    {
        const auto setups = signalling.requestDatagrams("/setup/device/D1");
        return setups.empty() ? 0 : setups.back().port;
    }

    CSignallingStandIn signalling;
    std::unique_ptr<CProxyServerImpl> server;
};

TEST(ProxyServer, LogsInAndKeepsItsOptions)
{
    ServerRig rig;
    ASSERT_TRUE(waitFor([&] { return rig.server->getState() == 3; })) << "online";
    struct Row
    {
        unsigned option;
        int value;
        bool accepted;
        int readBack;
    };
    for (const Row& row : {Row{3, 1, false, -1}, Row{10, 1, false, -1}, Row{12, 1, false, -1},
                           Row{11, 0, true, 0}, Row{0, 0, true, 0}, Row{0, 1, true, 1},
                           Row{1, 1400, true, 1400}, Row{9, 0, true, 0}, Row{4, 0, false, 4}}) {
        SCOPED_TRACE(testing::Message() << "option " << row.option << " value " << row.value);
        EXPECT_EQ(row.accepted, rig.server->setProxyOption(row.option, row.value));
        EXPECT_EQ(row.readBack, rig.server->getProxyOption(row.option));
    }
    EXPECT_TRUE(rig.server->setDeviceInfo("{\"n\":1}")) << "handed down to the signalling device";
    EXPECT_FALSE(rig.server->setDeviceInfo(nullptr));
}

// A p2p-channel request whose body names no public address gets no answer
// and makes no link; with one it is answered 100 Trying and a link starts.
TEST(ProxyServer, DirectRequestWithoutPublicAddressIsDropped)
{
    ServerRig rig;
    ASSERT_TRUE(waitFor([&] { return rig.server->getState() == 3 && rig.deviceEndpoint() != 0; }));
    auto request = [](int cseq, const std::string& body, const char* operation = "p2p-channel") {
        return "KVPOST /device/D1/" + std::string(operation) + " HTTP/1.1\r\nCSeq: " + std::to_string(cseq) +
               "\r\nContent-Type: \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto answered = [&](int cseq) {
        for (const auto& d : rig.signalling.datagrams()) {
            if (d.incoming && d.bytes.rfind("HTTP/1.1 100 Trying\r\n", 0) == 0 &&
                CSignallingStandIn::headerValue(d.bytes, "CSeq") == std::to_string(cseq)) {
                return true;
            }
        }
        return false;
    };
    LogLines log(NATTraver::logLevelError);
    rig.signalling.sendRaw("127.0.0.1", rig.deviceEndpoint(),
                           request(31, "<body><LocalAddr>128.255.255.254:9</LocalAddr></body>"));
    // The link server takes requests one after the other: once it logged
    // dropping a relay request without an agent, the one before is done with.
    rig.signalling.sendRaw("127.0.0.1", rig.deviceEndpoint(), request(30, "", "relay-channel"));
    ASSERT_TRUE(waitFor([&] { return log.contains("relay channel request without agentAddr"); }));
    EXPECT_EQ(0, rig.server->getLinkServer()->getLinkCount());

    rig.signalling.setDropStun(true);
    rig.signalling.sendRaw(
        "127.0.0.1", rig.deviceEndpoint(),
        request(32, "<body><PubAddr>127.0.0.1:9</PubAddr><version>5.0.0</version></body>"));
    ASSERT_TRUE(waitFor([&] { return answered(32); }));
    // An answer to 31 would have left the device's socket before this one.
    EXPECT_FALSE(answered(31));
    ASSERT_TRUE(waitFor([&] { return rig.server->getLinkServer()->getLinkCount() == 1; }));
    Memory::TSharedPtr<P2PStat> stat;
    rig.server->queryAllStat(stat);
    ASSERT_TRUE(stat);
    ASSERT_EQ(1, stat->count) << "a link still being established has a zero row";
    EXPECT_EQ(0, stat->rows[0].connected);
}

// A link whose STUN or ICE step never reports ends at its deadline.
TEST(ProxyServer, LinksStuckInAStepEndAtTheirDeadline)
{
    for (int state : {kDirectWaitStun, kDirectStunStart, kDirectIceStart}) {
        SCOPED_TRACE(state);
        CP2PLinkThroughServer link(Memory::TSharedPtr<CProxyP2PClient>(), "D1", LinkResultHandler(), false, 0,
                                   7);
        link.setState(static_cast<uint32_t>(state));
        EXPECT_TRUE(link.heartbeat(link.getStartTime() + CP2PLinkThroughServer::kDeadlineMs));
        EXPECT_FALSE(link.heartbeat(link.getStartTime() + CP2PLinkThroughServer::kDeadlineMs + 1));
    }
}

// Channel servers over loopback sockets whose far end stays silent.
struct ChannelRig
{
    ChannelRig() : server(CProxyServerImpl::WithoutLinkServer()) {}

    Memory::TSharedPtr<CProxyChannelServer> add(int mediaType)
    {
        // Ports the kernel picks: the library's walk may meet a port another
        // test process holds, and a stream without its socket ends at once.
        uint16_t own = 0;
        uint16_t far = 0;
        SocketPtr socket = Korvel::Tou::Testing::boundLoopbackUdp(own);
        SocketPtr silent = Korvel::Tou::Testing::boundLoopbackUdp(far);
        peers.push_back(silent);
        NATTraver::ConnectionInfo addresses{};
        std::snprintf(addresses.remote.host, sizeof(addresses.remote.host), "127.0.0.1");
        addresses.remote.port = far;
        Memory::TSharedPtr<CProxyChannelServer> made(new CProxyChannelServer(
            "D1", socket, addresses, mediaType, options, kLinkP2P,
            CProxyChannelServer::SwitchHandler(&CProxyServerImpl::onPtcpChannelSwitch, &server)));
        server.addChannelServer(made);
        return made;
    }

    Memory::TSharedPtr<CProxyServerConfig> options{new CProxyServerConfig()};
    std::vector<SocketPtr> peers;
    CProxyServerImpl server;
};

TEST(ProxyServer, PairsTwoChannelServersByTheirStreamIds)
{
    ChannelRig rig;
    EXPECT_FALSE(rig.server.onPtcpChannelSwitch(7, 7));
    const auto relayed = rig.add(2);
    const auto direct = rig.add(2);
    const uint32_t a = relayed->getPtcpChannelId();
    const uint32_t b = direct->getPtcpChannelId();
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    EXPECT_FALSE(rig.server.onPtcpChannelSwitch(a, a + b + 1)) << "an id nobody has pairs nothing";
    EXPECT_TRUE(rig.server.onPtcpChannelSwitch(a, b));
    EXPECT_TRUE(rig.server.onPtcpChannelSwitch(b, a));
}

TEST(ProxyServer, StatisticsListEveryChannelAndTheNewestOfEachMediaType)
{
    ChannelRig rig;
    rig.server.onLinkThroughNotify(kLinkFailed, nullptr, kLinkP2P);
    EXPECT_EQ(0u, rig.server.getChannelServerCount()) << "a failed link makes nothing";
    rig.add(1);
    rig.add(2);
    rig.add(2);
    Memory::TSharedPtr<P2PStat> stat;
    rig.server.queryAllStat(stat);
    ASSERT_EQ(3, stat->count);
    for (const P2PStatRow& row : stat->rows) {
        EXPECT_EQ(1, row.connected);
        EXPECT_STREQ("D1", row.remote.deviceId);
        EXPECT_STREQ("127.0.0.1", row.remote.remoteAddress);
        EXPECT_EQ(0, row.localPort);
    }
    std::vector<LinkStat> stats;
    rig.server.getLinkStats(stats);
    ASSERT_EQ(2u, stats.size());
    EXPECT_EQ(2, stats[0].mediaType) << "newest first";
    EXPECT_EQ(1, stats[1].mediaType);
}

// A channel that ended frees its place at the very next 10 ms tick, not at
// the once-a-second pass: a client that maps and unmaps quickly must not run
// the device out of PhonyTcp slots. The tick is stepped here right after the
// once-a-second pass ran, so only the tick itself can have released it.
TEST(ProxyServer, ChannelThatEndedIsReleasedAtTheNextTickNotTheNextSecond)
{
    ChannelRig rig;
    const auto ended = rig.add(2);
    const auto alive = rig.add(2);
    ASSERT_EQ(2u, rig.server.getChannelServerCount());
    const uint64_t passed = Infra::monotonicMilliseconds();
    rig.server.longTimeTaskDeal(passed);
    ASSERT_EQ(2u, rig.server.getChannelServerCount()) << "nothing had ended yet";

    ended->setState(CProxyChannel::stateDisconnect);
    rig.server.onEventDriverTick();
    const uint64_t tickedAt = Infra::monotonicMilliseconds();
    EXPECT_EQ(1u, rig.server.getChannelServerCount())
        << "released " << tickedAt - passed << " ms after the pass";
    Memory::TSharedPtr<P2PStat> stat;
    rig.server.queryAllStat(stat);
    ASSERT_EQ(1, stat->count);
    EXPECT_EQ(1, stat->rows[0].connected) << "the live channel stays";
    EXPECT_EQ(CProxyChannel::stateInit, alive->getState());
}

} // namespace
} // namespace Korvel::Tou
