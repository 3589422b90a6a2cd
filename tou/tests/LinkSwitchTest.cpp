#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "KVProxy.h"
#include "LogLines.h"
#include "LoopbackLinkSource.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/TouMessage.h"

namespace Korvel::Tou {
namespace {

using Korvel::Testing::waitFor;
using Testing::connectLoopback;
using Testing::EchoServer;
using Testing::LinkPlan;
using Testing::LoopbackLinks;
using Testing::randomBytes;
using Testing::recvAll;
using Testing::sendAll;

// A relayed mapping with one player streaming through it in steps, each
// step's echo checked byte for byte, for as long as it runs.
class RelayedMapping : public ::testing::Test
{
protected:
    void SetUp() override
    {
        links.setLinkType(kLinkRelay);
        handle = KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, handle);
        ASSERT_EQ(0, KVProxyClientAddPortSync(handle, "D1", echo.port(), &port, 10000));
        player = connectLoopback(uint16_t(port));
        ASSERT_GE(player, 0);
        remotePort = remoteInfo().remotePort;
    }
    void TearDown() override
    {
        stopStreaming();
        ::close(player);
        KVProxyClientRelease(handle);
    }

    KVProxyRemoteInfo remoteInfo()
    {
        KVProxyRemoteInfo info{};
        EXPECT_EQ(0, KVProxyClientQueryRemoetInfo(handle, uint16_t(port), &info));
        return info;
    }

    void startStreaming()
    {
        streamer = std::thread([this] {
            unsigned seed = 0;
            while (!stop) {
                const std::vector<uint8_t> block = randomBytes(48 << 10, ++seed);
                std::vector<uint8_t> echoed(block.size());
                std::thread reader([&] { received = recvAll(player, echoed.data(), echoed.size(), 15000); });
                const bool sent = sendAll(player, block.data(), block.size());
                reader.join();
                if (!sent || received != block.size() || echoed != block) {
                    broken = true;
                    return;
                }
                steps++;
            }
        });
    }
    // Twenty more checked steps (or a broken one) within 15 s.
    bool streamsOn()
    {
        const int before = steps.load();
        return waitFor([&] { return steps.load() > before + 20 || broken; },
                       std::chrono::milliseconds(15000));
    }
    // Once the switch was asked for and went nowhere, the session keeps
    // streaming on the relay.
    void expectTheSessionStaysOnTheRelay()
    {
        ASSERT_TRUE(waitFor([&] { return links.switchAsked() == 1; }, std::chrono::milliseconds(20000)));
        // Pause, an unanswered resume on the new stream, the fallback resume on
        // the relay: a few seconds at most.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_TRUE(streamsOn());
        stopStreaming();
        EXPECT_FALSE(broken);
        EXPECT_EQ(remotePort, remoteInfo().remotePort);
    }
    void stopStreaming()
    {
        stop = true;
        if (streamer.joinable()) {
            streamer.join();
        }
    }

    EchoServer echo;
    LoopbackLinks links;
    ::CProxyClient* handle = nullptr;
    int port = 0;
    int player = -1;
    int remotePort = 0;
    std::thread streamer;
    std::atomic<bool> stop{false};
    std::atomic<bool> broken{false};
    std::atomic<int> steps{0};
    size_t received = 0;
};

TEST_F(RelayedMapping, SwitchesToTheDirectLinkWhileStreamingWithoutLosingAByte)
{
    links.setSwitchPlan(LinkPlan::link);
    startStreaming();
    // The first switch may start five seconds after the channel.
    ASSERT_TRUE(
        waitFor([&] { return remoteInfo().remotePort != remotePort; }, std::chrono::milliseconds(20000)));
    ASSERT_TRUE(streamsOn());
    stopStreaming();
    EXPECT_FALSE(broken);
    EXPECT_EQ(1, links.switchAsked());
    int state = -1;
    EXPECT_EQ(0, KVProxyClientChannelstate(handle, uint16_t(port), &state));
    EXPECT_EQ(1, state);
}

TEST_F(RelayedMapping, DeviceThatDoesNotPairKeepsTheSessionOnTheRelay)
{
    links.setSwitchPlan(LinkPlan::link);
    links.setPairing(false);
    startStreaming();
    expectTheSessionStaysOnTheRelay();
}

TEST_F(RelayedMapping, SwitchStreamThatNeverConnectsFallsBackToTheRelay)
{
    links.setSwitchPlan(LinkPlan::silent);
    startStreaming();
    expectTheSessionStaysOnTheRelay();
}

// A switch that finds no link source failed like any other: the next waits
// its turn instead of asking again on every tick.
TEST_F(RelayedMapping, SwitchWithoutALinkSourceWaitsBeforeAskingAgain)
{
    links.setSwitchPlan(LinkPlan::absent);
    startStreaming();
    expectTheSessionStaysOnTheRelay();
    EXPECT_EQ(1, links.switchAsked());
}

// The new stream is up and then lost (the device's end of it resets it)
// before the device moved anything onto it: while the relayed stream is
// paused, before the device acknowledged the pause; or after the client's
// resume went out on it, before the device paired the two channels. The
// client sees the loss and resumes the relayed channel at once instead of
// waiting out a time limit on a stream that is gone, and the session streams
// on over the relay without losing or repeating a byte.
class LostSwitchStream : public RelayedMapping, public ::testing::WithParamInterface<LinkPlan>
{
};

TEST_P(LostSwitchStream, ResumesOnTheRelayAtOnceWithoutLosingAByte)
{
    LogLines logs(NATTraver::logLevelWarn);
    links.setSwitchPlan(GetParam());
    startStreaming();
    expectTheSessionStaysOnTheRelay();
    EXPECT_EQ(1, links.lostEnds()) << "the new stream was lost as planned";
    const std::string text = logs.text();
    EXPECT_NE(std::string::npos, text.find("resume channel to relay.\r\n"));
    for (const char* limit :
         {"recv touTypePauseAck timeout", "send touTypeResume timeout",
          "recv touTypeResumeAck in p2p channel timeout", "recv touTypeResumeAck in relay channel timeout"}) {
        EXPECT_EQ(std::string::npos, text.find(limit)) << "a time limit ended the switch: " << limit;
    }
    int state = -1;
    EXPECT_EQ(0, KVProxyClientChannelstate(handle, uint16_t(port), &state));
    EXPECT_EQ(1, state);
}

INSTANTIATE_TEST_SUITE_P(BeforeTheSwap, LostSwitchStream,
                         ::testing::Values(LinkPlan::lostOnPause, LinkPlan::lostOnResume),
                         [](const ::testing::TestParamInfo<LinkPlan>& plan) {
                             return plan.param == LinkPlan::lostOnPause ? "WhilePaused" : "AfterTheResume";
                         });

// The device's acknowledgement of a pause arrives on the stream's thread while
// the client's event thread is still right after sending that pause (a loaded
// machine takes the event thread off its core there). The client takes the
// acknowledgement and falls back to the relay; it used to find the switch
// still "ready", drop the acknowledgement and end the channel two seconds
// later for want of it.
class PauseAnsweredAtOnce : public ::testing::Test
{
protected:
    // Holds its event thread after each pause it sends until the device's
    // acknowledgement has been handled on the stream's thread (bounded).
    class HeldClient : public CProxyChannelClient
    {
    public:
        using CProxyChannelClient::CProxyChannelClient;
        ~HeldClient() override { beginTeardown(); }
        bool sendPause() override
        {
            const bool sent = CProxyChannelClient::sendPause();
            pauseAckHandled.store(false);
            waitFor([&] { return pauseAckHandled.load(); }, std::chrono::milliseconds(5000));
            return sent;
        }
        std::atomic<bool> pauseAckHandled{false};

    protected:
        void onControlMessage(const TouMessage& message) override
        {
            CProxyChannelClient::onControlMessage(message);
            if (message.type() == touTypePauseAck) {
                pauseAckHandled.store(true);
            }
        }
    };

    void SetUp() override
    {
        uint16_t clientPort = 0;
        uint16_t serverPort = 0;
        Memory::TSharedPtr<NATTraver::Socket> clientSocket = Testing::boundLoopbackUdp(clientPort);
        Memory::TSharedPtr<NATTraver::Socket> serverSocket = Testing::boundLoopbackUdp(serverPort);
        NATTraver::ConnectionInfo serverSide{};
        Testing::fillConnection(serverSide, serverPort, clientPort);
        server.reset(new CProxyChannelServer("device-1", serverSocket, serverSide, 2,
                                             Memory::TSharedPtr<CProxyServerConfig>(new CProxyServerConfig),
                                             kLinkRelay, CProxyChannelServer::SwitchHandler()));
        LinkThroughInfo link;
        link.deviceId = "device-1";
        link.socket = clientSocket;
        Testing::fillConnection(link.connection, clientPort, serverPort);
        link.mediaType = 2;
        link.peerVersion = "5.1.0";
        client.reset(new HeldClient(link, kLinkRelay, P2PConfig(),
                                    Memory::TSharedPtr<CProxyClientConfig>(new CProxyClientConfig),
                                    TraversalInfoHandler()));
        // Each end on an event thread of its own, as the client's core and
        // the device are.
        clientDriver.reset(
            new CProxyEventDriver(CProxyEventDriver::Tick(&PauseAnsweredAtOnce::tickClient, this)));
        serverDriver.reset(
            new CProxyEventDriver(CProxyEventDriver::Tick(&PauseAnsweredAtOnce::tickServer, this)));
    }
    void TearDown() override
    {
        clientDriver->stopThread();
        serverDriver->stopThread();
        client.reset();
        server.reset();
    }
    void tickClient() { client->heartbeat(); }
    void tickServer() { server->heartbeat(); }

    std::unique_ptr<CProxyChannelServer> server;
    std::unique_ptr<HeldClient> client;
    std::unique_ptr<CProxyEventDriver> clientDriver;
    std::unique_ptr<CProxyEventDriver> serverDriver;
};

TEST_F(PauseAnsweredAtOnce, ClientTakesTheAcknowledgementAndFallsBackToTheRelay)
{
    ASSERT_TRUE(waitFor([&] {
        return client->getState() == CProxyChannel::stateConnSuccess &&
               server->getState() == CProxyChannel::stateConnSuccess;
    }));
    // A new stream that is not there: after the pause the client can only
    // resume on the relay.
    client->setSwitchState(CProxyChannelClient::switchStateReady);
    ASSERT_TRUE(waitFor([&] { return client->pauseAckHandled.load(); }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(waitFor([&] { return client->getSwitchState() == CProxyChannelClient::switchStateInit; },
                        std::chrono::milliseconds(10000)))
        << "switch state " << client->getSwitchState();
    EXPECT_TRUE(waitFor([&] { return server->getSwitchState() == CProxyChannelServer::switchStateInit; },
                        std::chrono::milliseconds(10000)))
        << "device's switch state " << server->getSwitchState();
    EXPECT_EQ(CProxyChannel::stateConnSuccess, client->getState());
}

} // namespace
} // namespace Korvel::Tou
