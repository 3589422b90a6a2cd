#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/ProxyChannel.h"
#include "korvel/tou/channel/ProxyChannelClient.h"
#include "korvel/tou/channel/ProxyServerConfig.h"
#include "korvel/tou/channel/PtcpChannelMng.h"

namespace Korvel::Tou {
namespace {

using ChannelPtr = CPtcpChannelMng::ChannelPtr;

int sameDraw()
{
    return 0x1234;
}

// A channel of the registry over a fresh loopback UDP socket, aimed at a
// port where nobody answers.
ChannelPtr looseChannel(const std::string& deviceId = "dev", const char* remote = "127.0.0.1")
{
    Memory::TSharedPtr<NATTraver::Socket> socket(new NATTraver::Socket(true));
    NATTraver::Address any("127.0.0.1", 0);
    socket->bind(any);
    NATTraver::ConnectionInfo addresses{};
    std::snprintf(addresses.local.host, sizeof addresses.local.host, "127.0.0.1");
    addresses.local.port = any.getPort();
    std::snprintf(addresses.remote.host, sizeof addresses.remote.host, "%s", remote);
    addresses.remote.port = 9;
    return CPtcpChannelMng::create(4, 0x20000, 0xFFFF, CPtcpChannel::ReadableHandler(), addresses, socket,
                                   deviceId, kLinkRelay);
}

TEST(TouIdGenerator, FoldsSixDrawsAndCarriesThePreviousIdEachGeneratorOnItsOwn)
{
    CTouIdGenerator& channels = CPtcpChannelMng::idGenerator();
    CTouIdGenerator& sessions = CProxyChannelClient::sessionIdGenerator();
    channels.setDraw(&sameDraw);
    sessions.setDraw(&sameDraw);
    channels.reset();
    sessions.reset();
    EXPECT_EQ(1u, CPtcpChannelMng::createId());
    EXPECT_EQ(1u, CProxyChannelClient::createSessionId());
    EXPECT_EQ(0x01000001u, CPtcpChannelMng::createId()) << "the previous id's low byte moves to the top";
    EXPECT_EQ(0x01000001u, CProxyChannelClient::createSessionId());
    channels.setDraw(nullptr);
    sessions.setDraw(nullptr);
    channels.reset();
    sessions.reset();
}

TEST(PtcpChannelMng, RemovalByIdAndByChannel)
{
    const int before = CPtcpChannelMng::count();
    ChannelPtr channel = looseChannel();
    const uint32_t id = channel->getChannelId();
    ChannelPtr found;
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(id, found));
    EXPECT_EQ(channel.get(), found.get());
    found.reset();
    EXPECT_TRUE(CPtcpChannelMng::destroy(id));
    EXPECT_FALSE(CPtcpChannelMng::destroy(id));
    EXPECT_FALSE(CPtcpChannelMng::getPtcpChannel(id, found));
    CPtcpChannelMng::destroyChannel(channel);
    EXPECT_EQ(before, CPtcpChannelMng::count());

    ChannelPtr other = looseChannel();
    CPtcpChannelMng::destroyChannel(other);
    EXPECT_EQ(before, CPtcpChannelMng::count());
}

TEST(PtcpChannelMng, CreatorsOnManyThreadsGetDistinctIds)
{
    std::vector<std::vector<ChannelPtr>> made(8);
    std::vector<std::thread> creators;
    for (auto& list : made) {
        creators.emplace_back([&list] {
            for (int i = 0; i < 16; ++i) {
                list.push_back(looseChannel());
            }
        });
    }
    for (auto& creator : creators) {
        creator.join();
    }
    std::set<uint32_t> ids;
    for (auto& list : made) {
        for (auto& channel : list) {
            ids.insert(channel->getChannelId());
            ChannelPtr found;
            ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(channel->getChannelId(), found));
            EXPECT_EQ(channel.get(), found.get());
        }
    }
    EXPECT_EQ(8u * 16u, ids.size());
    for (auto& list : made) {
        for (auto& channel : list) {
            CPtcpChannelMng::destroyChannel(channel);
        }
    }
}

TEST(PtcpChannel, HandshakeLimitAndFailedBind)
{
    ChannelPtr channel = looseChannel();
    ASSERT_TRUE(channel->connect());
    EXPECT_EQ(CPtcpChannel::stateConnStart, channel->getState());
    const uint64_t start = channel->getLastRecvTime();
    channel->heartbeat(start + 10000);
    EXPECT_EQ(CPtcpChannel::stateConnStart, channel->getState());
    channel->heartbeat(start + 10001);
    EXPECT_EQ(CPtcpChannel::stateConnFail, channel->getState());
    channel->heartbeat(start + 10002);
    EXPECT_EQ(CPtcpChannel::stateDisconnect, channel->getState());
    channel->setState(CPtcpChannel::stateConnSuccess);
    EXPECT_EQ(CPtcpChannel::stateDisconnect, channel->getState()) << "Disconnect is final";
    CPtcpChannelMng::destroyChannel(channel);

    // No descriptor to bind: failed at once, ended at the next heartbeat.
    ChannelPtr unbound = CPtcpChannelMng::create(
        4, 0x20000, 0xFFFF, CPtcpChannel::ReadableHandler(), NATTraver::ConnectionInfo{},
        Memory::TSharedPtr<NATTraver::Socket>(new NATTraver::Socket(true)), "dev", kLinkP2P);
    EXPECT_FALSE(unbound->connect());
    EXPECT_EQ(CPtcpChannel::stateConnFail, unbound->getState());
    unbound->heartbeat(unbound->getLastRecvTime());
    EXPECT_EQ(CPtcpChannel::stateDisconnect, unbound->getState());
    CPtcpChannelMng::destroyChannel(unbound);
}

TEST(PtcpChannel, RecordsOfAStreamThatCarriedNothing)
{
    const std::string longId(70, 'd');
    ChannelPtr channel = looseChannel(longId);
    PtcpRemoteInfo info;
    std::memset(&info, 'x', sizeof info);
    channel->getRemoteInfo(info);
    EXPECT_EQ(std::string(63, 'd'), info.deviceId) << "cut and terminated";
    EXPECT_STREQ("127.0.0.1", info.remoteAddress);
    EXPECT_EQ(9, info.remotePort);

    PtcpChannelRate rate;
    std::memset(&rate, 0xFF, sizeof rate);
    channel->getStatistics(rate);
    EXPECT_EQ(0u, rate.recvKBytes);
    EXPECT_EQ(0.0, rate.avgRecvRate);
    EXPECT_EQ(0.0, rate.avgSendRate);
    EXPECT_EQ(0.0, rate.ratio);
    CPtcpChannelMng::destroyChannel(channel);
}

// A channel that only sends hears of its peer through acknowledgements, which
// wake no reader: they keep it alive, and once they stop too the silence
// limit counts from the last of them.
TEST(PtcpChannel, AcknowledgementsAloneKeepASendingChannelAlive)
{
    uint16_t senderPort = 0;
    uint16_t peerPort = 0;
    auto senderSocket = Testing::boundLoopbackUdp(senderPort);
    auto peerSocket = Testing::boundLoopbackUdp(peerPort);
    NATTraver::ConnectionInfo senderSide{};
    NATTraver::ConnectionInfo peerSide{};
    Testing::fillConnection(senderSide, senderPort, peerPort);
    Testing::fillConnection(peerSide, peerPort, senderPort);
    // The peer never writes and never reads: all it sends are acknowledgements.
    ChannelPtr peer = CPtcpChannelMng::create(4, 0x20000, 0xFFFF, CPtcpChannel::ReadableHandler(), peerSide,
                                              peerSocket, "dev", kLinkP2P);
    ChannelPtr sender = CPtcpChannelMng::create(4, 0x20000, 0xFFFF, CPtcpChannel::ReadableHandler(),
                                                senderSide, senderSocket, "dev", kLinkP2P);
    ASSERT_TRUE(peer->listen());
    ASSERT_TRUE(sender->connect());
    ASSERT_TRUE(
        Korvel::Testing::waitFor([&] { return sender->getState() == CPtcpChannel::stateConnSuccess; }));
    // The sender's own record of its peer dates from the connect, no later.
    const uint64_t connected = Infra::monotonicMilliseconds();
    ASSERT_TRUE(Korvel::Testing::waitFor([&] { return Infra::monotonicMilliseconds() > connected + 5; }));

    const uint64_t sending = Infra::monotonicMilliseconds();
    for (int i = 0; i < 4; ++i) {
        Memory::CPacket packet(1000, 0);
        std::memset(packet.getBuffer(), i, 1000);
        ASSERT_EQ(1000, sender->send(packet));
    }
    auto allAcknowledged = [&] {
        PtcpQueueStat stat{};
        return sender->getQueueStat(stat) && stat.sendBufferFree == stat.sendBufferSize;
    };
    ASSERT_TRUE(Korvel::Testing::waitFor(allAcknowledged));
    // The acknowledgements came after the sending began: by the last read
    // alone the channel would be past its limit here.
    sender->longTimeTaskDeal(sending + 30000);
    EXPECT_EQ(CPtcpChannel::stateConnSuccess, sender->getState());
    EXPECT_GE(sender->getLastRecvTime(), sending);

    // Nothing is on the way now and the idle peer says nothing more: the
    // limit runs from the last acknowledgement and then ends the channel.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t last = sender->getLastRecvTime();
    sender->longTimeTaskDeal(last + 30000);
    EXPECT_EQ(CPtcpChannel::stateConnSuccess, sender->getState());
    sender->longTimeTaskDeal(last + 30001);
    EXPECT_EQ(CPtcpChannel::stateDisconnect, sender->getState());

    CPtcpChannelMng::destroyChannel(sender);
    CPtcpChannelMng::destroyChannel(peer);
}

// A channel that never got a stream (or lost it).
class StreamlessChannel : public CProxyChannel
{
protected:
    void onControlMessage(const TouMessage&) override {}
};

TEST(ProxyChannel, WithoutAStreamEveryCallAnswersSafely)
{
    StreamlessChannel channel;
    Memory::CPacket packet = TouMessage::createKeepAlivePacket();
    int taken = -1;
    EXPECT_EQ(0, channel.sendData(packet));
    EXPECT_EQ(0, channel.writev(&packet, 1, &taken));
    EXPECT_EQ(0, taken);
    EXPECT_EQ(0, channel.getWritableSize());
    PtcpChannelRate rate;
    PtcpRemoteInfo info;
    EXPECT_FALSE(channel.queryRate(rate));
    EXPECT_FALSE(channel.getRemoteInfo(info));
    EXPECT_EQ(0, channel.getLocalPort());
    EXPECT_EQ(0u, channel.getPtcpChannelId());
    EXPECT_FALSE(channel.sendKeepAlive()) << "a refused send is not a sent one";
    channel.transferState();
    channel.setState(CProxyChannel::stateDisconnect);
    channel.setState(CProxyChannel::stateConnSuccess);
    EXPECT_EQ(CProxyChannel::stateDisconnect, channel.getState());
}

TEST(ProxyServerConfig, DeviceOptionsAndTheirBounds)
{
    CProxyServerConfig config;
    const int defaults[][2] = {{1, 1280},   {2, 1},       {4, 4}, {5, 0x80000}, {6, 0x20000},
                               {7, 0xFFFF}, {8, 0x80000}, {9, 1}, {11, 1}};
    for (const auto& d : defaults) {
        EXPECT_EQ(d[1], config.getConfig(d[0])) << "option " << d[0];
    }
    struct Case
    {
        int option;
        int value;
        bool accepted;
        int stored;
    };
    const Case cases[] = {
        {0, 1, false, -1},      {3, 1, false, -1},   {10, 1, false, -1},
        {12, 1, false, -1},     {11, 0, true, 0},    {1, 2012, true, 2012},
        {1, 2013, false, 2012}, {1, 0, false, 2012}, {7, 0x7FFFFFFF, false, 0xFFFF},
        {4, 65, false, 4},      {9, 5, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.accepted, config.setConfig(c.option, c.value)) << c.option << "=" << c.value;
        EXPECT_EQ(c.stored, config.getConfig(c.option)) << c.option << "=" << c.value;
    }
}

} // namespace
} // namespace Korvel::Tou
