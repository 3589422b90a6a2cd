#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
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

// A channel that records the message types it handled and can hold the
// thread that sent something until the peer's answer has been handled on the
// stream's thread (bounded), as a loaded machine takes that thread off its
// core right after the send.
template <class Channel> class THeld : public Channel
{
public:
    using Channel::Channel;
    ~THeld() override { this->beginTeardown(); }
    bool handled(int type) const { return (m_handled.load() & (1u << type)) != 0; }

protected:
    void onControlMessage(const TouMessage& message) override
    {
        Channel::onControlMessage(message);
        m_handled.fetch_or(1u << message.type());
    }
    bool holdUntil(bool sent, int answer)
    {
        if (sent) {
            waitFor([&] { return handled(answer); });
        }
        return sent;
    }

private:
    std::atomic<uint32_t> m_handled{0};
};

// The device's answer to a pause or to a resume arrives on the stream's
// thread while the client's event thread is still right after sending it (a
// loaded machine takes the event thread off its core there). The client used
// to set the state that waits for the answer only after the send, so it found
// the switch a step behind and dropped the answer: for a pause the channel
// ended two seconds later, for a resume the device moved to the new stream
// and the client took it for a time limit.
class AnswerBeforeTheSendReturns : public ::testing::Test
{
protected:
    // Holds its event thread after each pause or resume that went out until
    // the device's answer has been handled on the stream's thread (bounded).
    // Refuses the resumes it is told to as a stream that does not take them
    // does: nothing goes out.
    class HeldClient : public THeld<CProxyChannelClient>
    {
    public:
        using THeld::THeld;
        bool sendPause() override { return holdUntil(CProxyChannelClient::sendPause(), touTypePauseAck); }
        bool sendResume(uint32_t channelId) override
        {
            if (m_refusals.load() > 0) {
                --m_refusals;
                ++m_refused;
                return false;
            }
            return holdUntil(CProxyChannelClient::sendResume(channelId), touTypeResumeAck);
        }
        void refuseResumes(int count) { m_refusals = count; }
        int refusedResumes() const { return m_refused.load(); }

    private:
        std::atomic<int> m_refusals{0};
        std::atomic<int> m_refused{0};
    };

    // The relayed link from the loopback links, the client on it driven by
    // an event thread of its own, as the core's is; the device ends tick on
    // the links' thread.
    void SetUp() override
    {
        links.setLinkType(kLinkRelay);
        links.setSwitchPlan(LinkPlan::link);
        LinkRequest request;
        request.deviceId = "D1";
        const std::shared_ptr<ILinkSource> source = createLinkSource(request);
        ASSERT_NE(nullptr, source);
        LinkThroughInfo link;
        int linkType = 0;
        ASSERT_EQ(1, source->getLinkResult(link, linkType));
        client.reset(new HeldClient(link, linkType, P2PConfig(),
                                    Memory::TSharedPtr<CProxyClientConfig>(new CProxyClientConfig),
                                    TraversalInfoHandler()));
        driver.reset(new CProxyEventDriver(CProxyEventDriver::Tick(&AnswerBeforeTheSendReturns::tick, this)));
        ASSERT_TRUE(waitFor(
            [&] { return client->getState() == CProxyChannel::stateConnSuccess && links.connected(0); }));
    }
    void TearDown() override
    {
        if (driver) {
            driver->stopThread();
        }
        client.reset();
    }
    void tick() { client->heartbeat(); }
    // The switch has ended either way and the channel is still there.
    void expectTheSwitchEnded()
    {
        EXPECT_TRUE(waitFor([&] { return client->getSwitchState() == CProxyChannelClient::switchStateInit; },
                            std::chrono::milliseconds(10000)))
            << "switch state " << client->getSwitchState();
        EXPECT_EQ(CProxyChannel::stateConnSuccess, client->getState());
    }

    LoopbackLinks links;
    std::unique_ptr<HeldClient> client;
    std::unique_ptr<CProxyEventDriver> driver;
};

TEST_F(AnswerBeforeTheSendReturns, PauseAcknowledgementIsTakenAndTheClientFallsBackToTheRelay)
{
    // No new stream: after the pause the client can only resume on the relay.
    client->setSwitchState(CProxyChannelClient::switchStateReady);
    ASSERT_TRUE(waitFor([&] { return client->handled(touTypePauseAck); }, std::chrono::milliseconds(10000)));
    expectTheSwitchEnded();
    EXPECT_TRUE(
        waitFor([&] { return links.device(0)->getSwitchState() == CProxyChannelServer::switchStateInit; },
                std::chrono::milliseconds(10000)))
        << "device's switch state " << links.device(0)->getSwitchState();
}

TEST_F(AnswerBeforeTheSendReturns, ResumeAcknowledgementIsTakenAndTheSwitchCompletes)
{
    LogLines logs(NATTraver::logLevelWarn);
    client->startLinkSwitch();
    ASSERT_TRUE(waitFor([&] { return client->handled(touTypeResumeAck); }, std::chrono::milliseconds(10000)));
    // The client logs its success once it has left the switch state.
    EXPECT_TRUE(
        waitFor([&] { return logs.contains("link switch success.\r\n"); }, std::chrono::milliseconds(10000)));
    expectTheSwitchEnded();
    EXPECT_EQ(std::string::npos, logs.text().find("recv touTypeResumeAck in p2p channel timeout"));
}

// A resume the new stream did not take went nowhere and nothing answers it:
// the client sends it again at its next tick. A client that waited for its
// answer all the same fell back to the relay at the time limit instead of
// completing the switch.
class ResumeTheStreamRefused : public AnswerBeforeTheSendReturns
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AnswerBeforeTheSendReturns::SetUp());
        client->refuseResumes(1);
    }
};

TEST_F(ResumeTheStreamRefused, IsSentAgainAndTheSwitchCompletesOnTheNewStream)
{
    PtcpRemoteInfo relay{};
    ASSERT_TRUE(client->getRemoteInfo(relay));
    LogLines logs(NATTraver::logLevelWarn);
    client->startLinkSwitch();
    ASSERT_TRUE(waitFor(
        [&] {
            return logs.contains("link switch success.\r\n") || logs.contains("resume channel to relay.\r\n");
        },
        std::chrono::milliseconds(10000)))
        << "switch state " << client->getSwitchState();
    EXPECT_EQ(1, client->refusedResumes());
    EXPECT_TRUE(client->handled(touTypeResumeAck)) << "no resume was answered";
    const std::string text = logs.text();
    EXPECT_NE(std::string::npos, text.find("link switch success.\r\n"));
    for (const char* limit : {"send touTypeResume timeout", "recv touTypeResumeAck in p2p channel timeout",
                              "resume channel to relay."}) {
        EXPECT_EQ(std::string::npos, text.find(limit)) << "the switch fell back to the relay: " << limit;
    }
    expectTheSwitchEnded();
    // Both ends run on the new stream: the device's channel took it in its
    // pairing.
    PtcpRemoteInfo remote{};
    ASSERT_TRUE(client->getRemoteInfo(remote));
    EXPECT_NE(relay.remotePort, remote.remotePort);
    EXPECT_EQ(links.device(0)->getLocalPort(), int(remote.remotePort));
}

// The device's side of the same: the client's resume on the relay arrives
// while the device's event thread is still right after acknowledging the
// pause. The device used to drop it, and the client ended the channel two
// seconds later for want of an answer.
class DeviceAnswerBeforeItsSendReturns : public ::testing::Test
{
protected:
    // Holds its event thread after each pause acknowledgement that went out
    // until the client's resume has been handled (bounded).
    class HeldServer : public THeld<CProxyChannelServer>
    {
    public:
        using THeld::THeld;
        bool sendPauseAck(uint32_t channelId) override
        {
            return holdUntil(CProxyChannelServer::sendPauseAck(channelId), touTypeResume);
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
        server.reset(new HeldServer("D1", serverSocket, serverSide, 0,
                                    Memory::TSharedPtr<CProxyServerConfig>(new CProxyServerConfig),
                                    kLinkRelay, CProxyChannelServer::SwitchHandler()));
        LinkThroughInfo link;
        link.deviceId = "D1";
        link.socket = clientSocket;
        Testing::fillConnection(link.connection, clientPort, serverPort);
        link.peerVersion = "5.0.0";
        client.reset(new CProxyChannelClient(link, kLinkRelay, P2PConfig(),
                                             Memory::TSharedPtr<CProxyClientConfig>(new CProxyClientConfig),
                                             TraversalInfoHandler()));
        // Each end on an event thread of its own.
        clientDriver.reset(new CProxyEventDriver(
            CProxyEventDriver::Tick(&DeviceAnswerBeforeItsSendReturns::tickClient, this)));
        serverDriver.reset(new CProxyEventDriver(
            CProxyEventDriver::Tick(&DeviceAnswerBeforeItsSendReturns::tickServer, this)));
        ASSERT_TRUE(waitFor([&] {
            return client->getState() == CProxyChannel::stateConnSuccess &&
                   server->getState() == CProxyChannel::stateConnSuccess;
        }));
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

    std::unique_ptr<HeldServer> server;
    std::unique_ptr<CProxyChannelClient> client;
    std::unique_ptr<CProxyEventDriver> clientDriver;
    std::unique_ptr<CProxyEventDriver> serverDriver;
};

TEST_F(DeviceAnswerBeforeItsSendReturns, ResumeOnTheRelayIsAnsweredAndTheSwitchEnds)
{
    // No new stream: once the pause is acknowledged the client resumes on
    // the relay at once.
    client->setSwitchState(CProxyChannelClient::switchStateReady);
    ASSERT_TRUE(waitFor([&] { return server->handled(touTypeResume); }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(waitFor([&] { return client->getSwitchState() == CProxyChannelClient::switchStateInit; },
                        std::chrono::milliseconds(10000)))
        << "switch state " << client->getSwitchState();
    EXPECT_TRUE(waitFor([&] { return server->getSwitchState() == CProxyChannelServer::switchStateInit; },
                        std::chrono::milliseconds(10000)))
        << "device's switch state " << server->getSwitchState();
    EXPECT_EQ(CProxyChannel::stateConnSuccess, client->getState());
}

// The device's answer to the resume on the new stream: the relayed channel
// takes the new stream and answers on it from the device's event thread, and
// the client's "resume success" may be handled on the stream's thread before
// that thread goes on. A device that set the state after the send took the
// success for one in the wrong state and stayed in the switch for good: no
// keep-alives, no pump, its sessions' data stuck.
class DeviceResumeAnswerBeforeItsSendReturns : public AnswerBeforeTheSendReturns
{
protected:
    // Holds its event thread after each resume acknowledgement that went out
    // until the client's "resume success" has been handled.
    class HeldServer : public THeld<CProxyChannelServer>
    {
    public:
        using THeld::THeld;
        bool sendResumeAck(uint32_t channelId) override
        {
            return holdUntil(CProxyChannelServer::sendResumeAck(channelId), touTypeResumeSuccess);
        }
    };

    void SetUp() override
    {
        links.setDeviceMaker([](const std::string& deviceId,
                                const Memory::TSharedPtr<NATTraver::Socket>& socket,
                                const NATTraver::ConnectionInfo& addresses, int mediaType,
                                const Memory::TSharedPtr<CProxyServerConfig>& options, int linkType,
                                const CProxyChannelServer::SwitchHandler& switchHandler) {
            return new HeldServer(deviceId, socket, addresses, mediaType, options, linkType, switchHandler);
        });
        ASSERT_NO_FATAL_FAILURE(AnswerBeforeTheSendReturns::SetUp());
    }
};

TEST_F(DeviceResumeAnswerBeforeItsSendReturns, SuccessIsTakenAndTheDeviceLeavesTheSwitch)
{
    LogLines logs(NATTraver::logLevelWarn);
    client->startLinkSwitch();
    ASSERT_TRUE(waitFor([&] { return logs.contains("link switch success.\r\n"); }));
    // The relayed channel, now on the new stream, is the first device end.
    const LoopbackLinks::ServerPtr relayed = links.device(0);
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(waitFor([&] { return static_cast<HeldServer&>(*relayed).handled(touTypeResumeSuccess); }));
    EXPECT_TRUE(waitFor([&] { return relayed->getSwitchState() == CProxyChannelServer::switchStateInit; }))
        << "device's switch state " << relayed->getSwitchState();
    EXPECT_EQ(std::string::npos, logs.text().find("recv touTypeResumeSuccess in error state"));
    expectTheSwitchEnded();
}

} // namespace
} // namespace Korvel::Tou
