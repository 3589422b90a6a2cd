#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TunnelOnLoopback.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/TouMessage.h"
#include "korvel/tou/channel/PtcpChannelMng.h"
#include "korvel/tou/ptcp/PhonyTcp.h"

namespace Korvel::Tou {
namespace {

using Korvel::Memory::CPacket;
using Korvel::Testing::waitFor;
using Testing::echoesExactly;
using Testing::randomBytes;

class ChannelLimits : public Testing::TunnelOnLoopback
{
};

// The player's end saw the close (or a reset) within limitMs.
bool playerClosed(int fd, int limitMs = 5000)
{
    if (!Testing::waitReady(fd, POLLIN, limitMs)) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// A device that keeps refusing the session's id ("SINV") gets the same player
// connection under a new id three times; the fourth refusal closes it.
TEST_F(ChannelLimits, RefusedSessionIdIsRecreatedThreeTimesThenTheConnectionCloses)
{
    const Testing::OccupiedSessionIds occupied(tunnel, echo.port(), 4, [&] { return echo.accepted(); });
    ASSERT_TRUE(occupied.ready());
    ASSERT_EQ(4u, std::set<uint32_t>(occupied.ids().begin(), occupied.ids().end()).size());
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    EXPECT_TRUE(playerClosed(player, 10000)) << "the fourth refusal ends the connection";
    EXPECT_TRUE(waitFor([&] { return tunnel.client().sessionCount() == 0; }));
    EXPECT_EQ(4, echo.accepted()) << "only the device's own sessions reached the port";
    ::close(player);
}

// The channel's write tells a stream that will never take a message (one
// larger than a datagram carries) from one that is only full for now: the
// first is -1, on which a session ends; the second a short count, on which a
// session waits for room.
TEST_F(ChannelLimits, MessageTooLargeForTheStreamIsRefusedForGoodAFullStreamIsNot)
{
    const CPacket tooLarge(size_t(CPhonyTcp::kMaxDatagram));
    const CPacket batch[] = {TouMessage::createKeepAlivePacket(), tooLarge};
    int taken = -1;
    EXPECT_EQ(-1, tunnel.client().writev(batch, 2, &taken));

    // Nobody acknowledges any more: the stream fills and then refuses for now.
    tunnel.setLongTasks(false);
    tunnel.dropServerSilently();
    const CPacket chunk(1000);
    int result = 0;
    for (int i = 0; i < 100000; ++i) {
        result = tunnel.client().writev(&chunk, 1, &taken);
        if (result <= 0 || taken == 0) {
            break;
        }
    }
    EXPECT_EQ(0, taken) << "the stream filled";
    EXPECT_EQ(0, result) << "full is not a refusal for good";
    EXPECT_EQ(CProxyChannel::stateConnSuccess, tunnel.client().getState());
}

// With nothing acknowledged any more, each keepalive stays in the stream's
// send buffer: one goes out on every fifth once-a-second task, never between.
TEST_F(ChannelLimits, KeepAliveGoesOutOnEveryFifthOnceASecondTask)
{
    tunnel.setLongTasks(false);
    tunnel.dropServerSilently();
    // Let the last acknowledgements arrive; after that the buffer only fills.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CPtcpChannelMng::ChannelPtr stream;
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(tunnel.client().getPtcpChannelId(), stream));
    auto freeBytes = [&] {
        PtcpQueueStat stat{};
        EXPECT_TRUE(stream->getQueueStat(stat));
        return stat.sendBufferFree;
    };
    std::vector<int> sentAt;
    for (int call = 0; call < 11; ++call) {
        const uint32_t before = freeBytes();
        ASSERT_TRUE(tunnel.client().longTimeTaskDeal(Infra::monotonicMilliseconds()));
        if (freeBytes() < before) {
            sentAt.push_back(call);
        }
    }
    stream.reset();
    ASSERT_GE(sentAt.size(), 2u);
    EXPECT_LT(sentAt.front(), 5) << "one within any five calls";
    EXPECT_GT(sentAt.back(), 5);
    for (size_t i = 1; i < sentAt.size(); ++i) {
        EXPECT_EQ(5, sentAt[i] - sentAt[i - 1]);
    }
}

// Players connected from several threads at once, while the event driver
// sweeps the session table and another thread lists it: every connection
// gets a session of its own and carries its bytes. Run under the thread
// sanitizer this shows any access to the table outside its lock.
TEST_F(ChannelLimits, SessionsCreatedFromManyThreadsWhileTheTableIsSweptAndListed)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    std::vector<int> players(kThreads * kEach, -1);
    std::atomic<bool> done{false};
    std::thread lister([&] {
        while (!done) {
            const auto ids = tunnel.client().sessionIds();
            EXPECT_LE(ids.size(), players.size());
            tunnel.client().sessionCount();
        }
    });
    std::vector<std::thread> connectors;
    for (int i = 0; i < kThreads; ++i) {
        connectors.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                players[size_t(i * kEach + j)] = tunnel.connectPlayer(echo.port());
            }
        });
    }
    for (auto& connector : connectors) {
        connector.join();
    }
    done = true;
    lister.join();
    EXPECT_EQ(kThreads * kEach, tunnel.client().sessionCount());
    const auto ids = tunnel.client().sessionIds();
    EXPECT_EQ(ids.size(), std::set<uint32_t>(ids.begin(), ids.end()).size()) << "ids are unique";
    for (size_t i = 0; i < players.size(); ++i) {
        ASSERT_GE(players[i], 0);
        EXPECT_TRUE(echoesExactly(players[i], randomBytes(4000, unsigned(i)))) << "player " << i;
        ::close(players[i]);
    }
}

// The client's report of the path it took comes once, at the first check more
// than 120000 ms after the channel was made. The creation time lies between
// the two readings taken around the constructor, so both bounds hold exactly.
TEST(ChannelClientReport, TraversalInfoComesOnceAfterTwoMinutes)
{
    struct Seen
    {
        int calls = 0;
        std::string deviceId;
        int linkType = -1;
        void onInfo(const char* deviceId_, const char*, int, const char*, int, int linkType_)
        {
            ++calls;
            deviceId = deviceId_;
            linkType = linkType_;
        }
    } seen;
    uint16_t ownPort = 0;
    uint16_t farPort = 0;
    LinkThroughInfo link;
    link.deviceId = "device-9";
    link.socket = Testing::boundLoopbackUdp(ownPort);
    const auto far = Testing::boundLoopbackUdp(farPort); // never answers
    Testing::fillConnection(link.connection, ownPort, farPort);
    link.peerVersion = "5.1.0";
    Memory::TSharedPtr<CProxyClientConfig> options(new CProxyClientConfig);
    const uint64_t before = Infra::monotonicMilliseconds();
    CProxyChannelClient client(link, kLinkRelay, P2PConfig(), options,
                               TraversalInfoHandler(&Seen::onInfo, &seen));
    const uint64_t after = Infra::monotonicMilliseconds();
    client.reportTraversalInfo(before + 120000);
    EXPECT_EQ(0, seen.calls);
    client.reportTraversalInfo(after + 120001);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ("device-9", seen.deviceId);
    EXPECT_EQ(kLinkRelay, seen.linkType);
    client.reportTraversalInfo(after + 240000);
    EXPECT_EQ(1, seen.calls) << "only once";
}

// A device channel whose stream never connects: every ack it sends waits in
// its list, where the test counts them.
class UnconnectedDeviceChannel : public CProxyChannelServer
{
public:
    UnconnectedDeviceChannel(const Memory::TSharedPtr<NATTraver::Socket>& socket,
                             const NATTraver::ConnectionInfo& addresses)
        : CProxyChannelServer("device-1", socket, addresses, 2,
                              Memory::TSharedPtr<CProxyServerConfig>(new CProxyServerConfig), kLinkP2P,
                              SwitchHandler())
    {
    }
    void add(const SessionPtr& session)
    {
        // The pump thread reads the table all along.
        Infra::CMutexGuard guard(m_sessionLock);
        m_sessions[session->getId()] = session;
    }
    using CProxyChannel::releaseDisconnectedSessions;
};

// The once-a-second pass lets an ended session go without a word of its own:
// the session says how it ended, once. A "DISC" from the pass would reach the
// peer ahead of the word of a session that was cut, and end its connection
// in order.
TEST(ProxyChannelEnds, OnceASecondPassLeavesTheEndWordToTheSession)
{
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    const auto socket = Testing::boundLoopbackUdp(localPort);
    const auto silent = Testing::boundLoopbackUdp(remotePort);
    NATTraver::ConnectionInfo addresses{};
    Testing::fillConnection(addresses, localPort, remotePort);
    UnconnectedDeviceChannel channel(socket, addresses);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    auto session = channel.createSession(77, "127.0.0.1", 80, 1280);
    session->attachSocket(pair[0]);
    session->setState(CProxySession::stateConnSuccess);
    channel.add(session);
    // The peer's cut ends it.
    bool consumed = true;
    session->onData(TouMessage::createAckPacket(77, TouMessage::ackCut), consumed);
    ASSERT_EQ(CProxySession::stateDisconnect, session->getState());
    session.reset();
    const size_t before = channel.pendingAckCount();
    channel.releaseDisconnectedSessions();
    EXPECT_EQ(0, channel.sessionCount());
    EXPECT_EQ(before + 1, channel.pendingAckCount()) << "one word for the session's end, and only one";
    ::close(pair[1]);
}

} // namespace
} // namespace Korvel::Tou
