#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TunnelOnLoopback.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/PtcpChannelMng.h"

namespace Korvel::Tou {
namespace {

using Korvel::Testing::waitFor;
using Testing::AnswerServer;
using Testing::ChannelLoopback;
using Testing::CountingServer;
using Testing::echoesExactly;
using Testing::OneConnectionServer;
using Testing::randomBytes;
using Testing::readToEnd;
using Testing::recvAll;
using Testing::sendAll;
using Testing::StreamEnd;
using Testing::waitReady;

class ProxyChannelLoopback : public Testing::TunnelOnLoopback
{
};

// The player of a session that never connected reads a reset and no byte,
// and the session is gone; the player is closed.
void expectResetAndNothingElse(ChannelLoopback& tunnel, int player)
{
    std::vector<uint8_t> got;
    EXPECT_EQ(StreamEnd::reset, readToEnd(player, &got));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(waitFor([&] { return tunnel.client().sessionCount() == 0; }));
    ::close(player);
}

// The channel's stream has had no room for data for span: every buffer on
// the way is full too.
bool fullFor(CProxyChannel& channel, std::chrono::milliseconds span)
{
    const auto start = std::chrono::steady_clock::now();
    while (channel.getWritableSize() == 0) {
        if (std::chrono::steady_clock::now() - start >= span) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A port that floods its player, who reads nothing: the device's stream
// fills and stays full until the player is cut.
class DeviceStreamHog
{
public:
    explicit DeviceStreamHog(ChannelLoopback& tunnel)
        : m_port([](int fd) {
              const std::vector<uint8_t> flood(64 << 10, 'f');
              // Until the tunnel's cut ends the connection (at most 1 GiB).
              for (int i = 0; i < 16384 && sendAll(fd, flood.data(), flood.size()); ++i) {
              }
              return OneConnectionServer::Finish::close;
          }),
          m_player(tunnel.connectPlayer(m_port.port(), 4096))
    {
    }
    ~DeviceStreamHog() { cut(); }
    bool connected() const { return m_player >= 0; }
    // The stream drains: the session is cut, its data dropped.
    void cut()
    {
        if (m_player >= 0) {
            Testing::abortConnection(m_player);
            m_player = -1;
        }
    }

private:
    OneConnectionServer m_port;
    int m_player;
};

// The device's ports for the order tests: every connection gets the same
// answer at once (small enough for the kernel's buffers) and then is ended
// in order, or kept open until the ports go.
class AnsweringPorts
{
public:
    AnsweringPorts(const std::vector<uint8_t>& answer, bool ends) : m_answer(answer)
    {
        m_listener = Testing::listenLoopback(m_port);
        m_thread = std::thread([this, ends] {
            for (;;) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    return;
                }
                if (!sendAll(fd, m_answer.data(), m_answer.size()) || ends) {
                    ::close(fd);
                } else {
                    m_open.push_back(fd);
                }
                ++m_accepted;
            }
        });
    }
    ~AnsweringPorts()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (int fd : m_open) {
            ::close(fd);
        }
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }

private:
    const std::vector<uint8_t> m_answer;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    // The accepting thread's own.
    std::vector<int> m_open;
    std::thread m_thread;
};

TEST_F(ProxyChannelLoopback, EightMebibytesBothWaysOverOneSessionArriveByteExact)
{
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    EXPECT_TRUE(echoesExactly(player, randomBytes(8 << 20, 1)));
    ::close(player);
}

TEST_F(ProxyChannelLoopback, SixteenSessionsAtOnceEachGetTheirOwnBytes)
{
    std::vector<int> players;
    for (int i = 0; i < 16; ++i) {
        players.push_back(tunnel.connectPlayer(echo.port()));
        ASSERT_GE(players.back(), 0);
    }
    std::vector<std::thread> runs;
    std::atomic<int> exact{0};
    for (int i = 0; i < 16; ++i) {
        runs.emplace_back([&, i] {
            if (echoesExactly(players[i], randomBytes(256 << 10, 100 + i))) {
                ++exact;
            }
        });
    }
    for (auto& run : runs) {
        run.join();
    }
    EXPECT_EQ(16, exact.load());
    EXPECT_EQ(16, tunnel.client().sessionCount());
    for (int player : players) {
        ::close(player);
    }
}

TEST_F(ProxyChannelLoopback, PlayerThatStopsReadingStallsTheChannelWhichResumesWhenItReads)
{
    const int other = tunnel.connectPlayer(echo.port());
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(other, 0);
    ASSERT_GE(player, 0);
    // Far more than every buffer on the way holds: the echo backs up to the
    // device, the stream's window closes and the player's writes block.
    EXPECT_TRUE(echoesExactly(player, randomBytes(6 << 20, 7), 1500));
    // The channel runs on for the others afterwards.
    EXPECT_TRUE(echoesExactly(other, randomBytes(64 << 10, 8)));
    ::close(player);
    ::close(other);
}

TEST_F(ProxyChannelLoopback, PlayerThatNeverReadsHoldsTheChannelOnlyUntilItCloses)
{
    const int silent = tunnel.connectPlayer(echo.port());
    const int other = tunnel.connectPlayer(echo.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(other, 0);
    // The silent player's echo fills every buffer on the way back; its own
    // writes block once the echo server stops reading.
    std::thread writer([&] {
        const auto bytes = randomBytes(8 << 20, 9);
        sendAll(silent, bytes.data(), bytes.size());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Held behind the silent player's data, the other one waits; once the
    // silent player is gone, its data is dropped and the channel moves on.
    const auto request = randomBytes(20000, 10);
    std::vector<uint8_t> echoed(request.size());
    size_t got = 0;
    std::thread reader([&] { got = recvAll(other, echoed.data(), echoed.size()); });
    ASSERT_TRUE(sendAll(other, request.data(), request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The writer leaves; closing with data unread resets the connection, as
    // a player that goes away does.
    ::shutdown(silent, SHUT_WR);
    writer.join();
    ::close(silent);
    reader.join();
    EXPECT_EQ(request.size(), got);
    EXPECT_EQ(request, echoed);
    ::close(other);
}

TEST_F(ProxyChannelLoopback, DeviceSwitchToAStreamThatIsGoneKeepsItsOwnStream)
{
    CProxyChannelServer& device = *tunnel.server();
    const uint32_t own = device.getPtcpChannelId();
    ASSERT_NE(0u, own);
    // Paired with a stream that no longer exists: the switch fails, the
    // channel ends, and its own stream stays with it (and its handler).
    device.setSwitchState(CProxyChannelServer::switchStatePauseAck);
    device.setSwitchChannelId(0xDEAD0001u);
    EXPECT_EQ(CProxyChannelServer::switchStatePairedRelay, device.getSwitchState());
    EXPECT_TRUE(waitFor([&] { return device.getState() == CProxyChannel::stateDisconnect; }));
    EXPECT_EQ(own, device.getPtcpChannelId());
    CPtcpChannelMng::ChannelPtr stream;
    EXPECT_TRUE(CPtcpChannelMng::getPtcpChannel(own, stream));
    stream.reset();
    tunnel.dropServer();
    EXPECT_FALSE(CPtcpChannelMng::getPtcpChannel(own, stream)) << "unregistered with its channel";
}

TEST_F(ProxyChannelLoopback, DeviceChannelsThatSwapStreamsBothKeepReading)
{
    // The relay channel takes the direct link's stream first, then the direct
    // channel takes the relay's: giving up its own stream must not silence
    // the one that took it over.
    ChannelLoopback direct;
    ASSERT_TRUE(waitFor([&] { return direct.connected(); }));
    CProxyChannelServer& relay = *tunnel.server();
    CProxyChannelServer& other = *direct.server();
    const uint32_t relayStream = relay.getPtcpChannelId();
    const uint32_t directStream = other.getPtcpChannelId();

    relay.setSwitchState(CProxyChannelServer::switchStatePauseAck);
    relay.setSwitchChannelId(directStream);
    ASSERT_TRUE(waitFor([&] {
        return relay.getSwitchState() == CProxyChannelServer::switchStateResumeAckSent &&
               relay.getPtcpChannelId() == directStream;
    }));
    other.setSwitchState(CProxyChannelServer::switchStateResumeReceived);
    other.setSwitchChannelId(relayStream);
    ASSERT_TRUE(waitFor([&] {
        return other.getSwitchState() == CProxyChannelServer::switchStateWaitSwitchAgain &&
               other.getPtcpChannelId() == relayStream;
    }));

    // A session opened over the direct link is now served by the relay channel.
    const int player = direct.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    const auto bytes = randomBytes(4096, 11);
    ASSERT_TRUE(sendAll(player, bytes.data(), bytes.size()));
    std::vector<uint8_t> echoed(bytes.size());
    EXPECT_EQ(bytes.size(), recvAll(player, echoed.data(), echoed.size(), 5000));
    EXPECT_EQ(bytes, echoed);
    EXPECT_EQ(1, relay.sessionCount());
    ::close(player);
}

// Stands in for the device server: its switch handler takes the server's
// list lock, under which the server's tick gives every channel its heartbeat.
class ListLockedSwitch
{
public:
    bool onSwitch(uint32_t, uint32_t)
    {
        {
            std::unique_lock<std::mutex> guard(m_stateLock);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_listHeld; });
        }
        // Waits at most 3 s for the list lock, polling for it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!m_list.try_lock()) {
            if (std::chrono::steady_clock::now() > end) {
                m_blocked = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_list.unlock();
        ++m_calls;
        return true;
    }

    bool waitEntered()
    {
        std::unique_lock<std::mutex> guard(m_stateLock);
        return m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_entered; });
    }

    // The tick: one heartbeat of the channel under the list lock.
    void tick(CProxyChannelServer& channel)
    {
        std::lock_guard<std::mutex> list(m_list);
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            m_listHeld = true;
            m_changed.notify_all();
        }
        channel.heartbeat();
    }

    std::atomic<bool> m_blocked{false};
    std::atomic<int> m_calls{0};

private:
    std::mutex m_list;
    std::mutex m_stateLock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_listHeld = false;
};

TEST(ProxyChannelSwitch, ResumeReachesTheServerWhileItsTickRunsTheChannel)
{
    ListLockedSwitch server;
    ChannelLoopback tunnel(CProxyChannelServer::SwitchHandler(&ListLockedSwitch::onSwitch, &server));
    ASSERT_TRUE(waitFor([&] { return tunnel.connected(); }));
    // Sent on the main stream, as a device sees a client resume there.
    ASSERT_TRUE(tunnel.client().CProxyChannel::sendResume(0x1234u));
    ASSERT_TRUE(server.waitEntered());
    std::thread tick([&] { server.tick(*tunnel.server()); });
    tick.join();
    EXPECT_TRUE(waitFor([&] { return server.m_calls.load() + int(server.m_blocked.load()) > 0; }));
    EXPECT_FALSE(server.m_blocked) << "the switch handler and the heartbeat wait for each other";
    EXPECT_EQ(1, server.m_calls.load());
    EXPECT_EQ(CProxyChannelServer::switchStateResumeReceived, tunnel.server()->getSwitchState());
}

TEST_F(ProxyChannelLoopback, ClosingEitherEndReachesTheOther)
{
    // A player's close reads like a half-close: it reaches the device once
    // the device has been silent for the wait after the player's end.
    tunnel.client().setEndedPlayerQuietLimit(200);
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    ASSERT_TRUE(echoesExactly(player, randomBytes(1000, 3)));
    ::close(player);
    EXPECT_TRUE(waitFor([&] { return echo.endsSeen() == 1; }));
    EXPECT_TRUE(
        waitFor([&] { return tunnel.client().sessionCount() == 0 && tunnel.server()->sessionCount() == 0; }));

    // The device's side closes: the player reads the last bytes, then the end.
    const int closing = tunnel.connectPlayer(echo.port());
    ASSERT_GE(closing, 0);
    ASSERT_TRUE(sendAll(closing, reinterpret_cast<const uint8_t*>("CLOSE"), 5));
    std::vector<uint8_t> bye;
    EXPECT_EQ(StreamEnd::orderly, readToEnd(closing, &bye));
    EXPECT_EQ((std::vector<uint8_t>{'B', 'Y', 'E'}), bye);
    ::close(closing);
}

// A player that shut down its sending side and then reads nothing for many
// times the wait after its end of stream loses nothing: the wait runs only
// while nothing waits for the player. Its window is a few KiB, so nearly all
// of the answer waits in the tunnel. The sessions' time moves only as the
// test moves it: by more than the wait again and again while the player
// pauses with the answer waiting for it, and no further while it reads,
// however slowly a busy machine carries the answer.
TEST_F(ProxyChannelLoopback, HalfClosedPlayerThatPausesGetsTheWholeAnswer)
{
    tunnel.client().setEndedPlayerQuietLimit(200);
    tunnel.client().setSessionClock(stoppedClock.clock());
    AnswerServer server(1024, 8 << 20);
    const int player = tunnel.connectPlayer(server.port(), 4096);
    ASSERT_GE(player, 0);
    ASSERT_TRUE(sendAll(player, randomBytes(1024, 2).data(), 1024));
    ::shutdown(player, SHUT_WR);
    const int client = Testing::loopbackPeerOf(player);
    ASSERT_GE(client, 0) << "the client's end of the player's connection";
    ASSERT_TRUE(waitFor([&] { return Testing::queuedBytes(client, SIOCOUTQ) > 0; }))
        << "the answer never came to wait for the player";
    // The player's pause.
    for (int step = 0; step < 20; ++step) {
        stoppedClock.putForward(250);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::vector<uint8_t> answer;
    const StreamEnd end = readToEnd(player, &answer);
    EXPECT_EQ(StreamEnd::orderly, end);
    EXPECT_EQ(server.answer().size(), answer.size());
    EXPECT_TRUE(answer == server.answer());
    ::close(player);
}

// A player that keeps talking after the device's last bytes (a byte before
// each read, as receiver reports beside a stream are) reads the whole answer
// and then the orderly end: what it sends once the device has closed is read
// and dropped, so the close never resets the tail of the answer away.
TEST_F(ProxyChannelLoopback, PlayerThatKeepsTalkingGetsTheWholeAnswerAndAnOrderlyEnd)
{
    AnswerServer server(1024, 8 << 20);
    const int player = tunnel.connectPlayer(server.port());
    ASSERT_GE(player, 0);
    ASSERT_TRUE(sendAll(player, randomBytes(1024, 2).data(), 1024));
    std::vector<uint8_t> answer;
    // Reads 1 ms apart, slower than the tunnel: the tail of the answer still
    // waits in the tunnel's connection when the device's end comes.
    const StreamEnd end = Testing::readToEndTalking(player, &answer, 1000);
    EXPECT_EQ(StreamEnd::orderly, end);
    EXPECT_EQ(server.answer().size(), answer.size());
    EXPECT_TRUE(answer == server.answer());
    ::close(player);
}

// A player that neither reads nor closes after the device's end holds its
// session's connection only for the lingering limit; then the connection is
// closed in order, and the system still sends the answer behind it, so a
// player that was only paused reads all of it and then the end.
TEST_F(ProxyChannelLoopback, PlayerThatTakesNothingAfterTheDevicesEndIsLetGoAfterTheLimit)
{
    // Long enough that a test thread a busy machine holds off for a while
    // still sees the connection linger.
    tunnel.client().setLingerLimit(3000);
    AnswerServer server(1024, 256 << 10);
    const int player = tunnel.connectPlayer(server.port(), 4096);
    ASSERT_GE(player, 0);
    ASSERT_TRUE(sendAll(player, randomBytes(1024, 2).data(), 1024));
    // The session ends once the answer is all in the connection; its
    // connection lingers, then goes.
    EXPECT_TRUE(waitFor([&] { return tunnel.client().lingeringCount() == 1; }));
    EXPECT_EQ(0, tunnel.client().sessionCount());
    EXPECT_TRUE(waitFor([&] { return tunnel.client().lingeringCount() == 0; }));
    std::vector<uint8_t> answer;
    EXPECT_EQ(StreamEnd::orderly, readToEnd(player, &answer));
    EXPECT_TRUE(answer == server.answer());
    ::close(player);
}

// What a fresh channel gives its sessions: the wait after the player's end
// of stream and the lingering limit are both the stream's own silence limit,
// 30 s, on either side of the tunnel.
TEST_F(ProxyChannelLoopback, FreshChannelsWaitThirtySecondsForASilentEnd)
{
    CProxyChannel* channels[] = {&tunnel.client(), tunnel.server()};
    for (CProxyChannel* channel : channels) {
        const auto session = channel->createSession(0x7FFF0001u, "127.0.0.1", 9, 1280);
        EXPECT_EQ(uint64_t(30000), session->endedPlayerQuietLimit());
        EXPECT_EQ(uint64_t(30000), channel->lingerLimit());
    }
}

// After the player's end of stream and the device's last bytes, a device that
// stays silent past the wait has its session cut: the player, having read
// everything, reads a reset, never an orderly end; the device's side is
// closed.
TEST_F(ProxyChannelLoopback, SilenceAfterThePlayersEndResetsThePlayer)
{
    tunnel.client().setEndedPlayerQuietLimit(200);
    // The sessions' time moves only once the echo is all in: the device is
    // silent from then on, however slowly a busy machine carried the echo.
    tunnel.client().setSessionClock(stoppedClock.clock());
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    const auto request = randomBytes(3000, 3);
    ASSERT_TRUE(sendAll(player, request.data(), request.size()));
    ::shutdown(player, SHUT_WR);
    std::vector<uint8_t> echoed(request.size());
    ASSERT_EQ(request.size(), recvAll(player, echoed.data(), echoed.size()));
    EXPECT_EQ(request, echoed);
    // Past the wait, step by step until the player sees the end.
    EXPECT_TRUE(waitFor([&] {
        stoppedClock.putForward(201);
        return waitReady(player, POLLIN, 10);
    }));
    std::vector<uint8_t> more;
    EXPECT_EQ(StreamEnd::reset, readToEnd(player, &more));
    EXPECT_TRUE(more.empty());
    EXPECT_TRUE(waitFor([&] { return echo.endsSeen() == 1; }));
    ::close(player);
}

// A player's upload reaches the device's port with an orderly end only when
// the player ended its side in order. Every other end of the session, mid-
// stream, reads there as a reset: the player's abort, the client's channel
// going (what a deleted mapping and a released client do), the client gone
// silent past the device's limit. Before the reset the port gets the bytes
// that crossed the tunnel ahead of the cut, in order: a start of what the
// player sent.
TEST(ProxyChannelCut, DevicesPortReadsAnOrderlyEndOnlyAfterThePlayersOwn)
{
    enum class Cut
    {
        playerEnds,   // shuts down its sending side after 8 MiB
        playerAborts, // SO_LINGER 0 after 6 MiB
        clientGoes,
        clientSilent,
    };
    struct Case
    {
        const char* name;
        Cut cut;
        StreamEnd expected;
    };
    const Case cases[] = {
        {"the player ends its side after 8 MiB", Cut::playerEnds, StreamEnd::orderly},
        {"the player aborts after 6 MiB", Cut::playerAborts, StreamEnd::reset},
        {"the client's channel goes after 4 MiB (mapping deleted, client released)", Cut::clientGoes,
         StreamEnd::reset},
        {"the client goes silent after 4 MiB, past the device's limit", Cut::clientSilent, StreamEnd::reset},
    };
    const std::vector<uint8_t> upload = randomBytes(64 << 20, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelLoopback tunnel;
        ASSERT_TRUE(waitFor([&] { return tunnel.connected(); }));
        // As the device's proxy server does.
        tunnel.setReleaseDeadServer(true);
        // The player's end reaches the device after this much silence.
        tunnel.client().setEndedPlayerQuietLimit(200);
        tunnel.setLongTasks(c.cut != Cut::clientSilent);
        CountingServer server;
        const int player = tunnel.connectPlayer(server.port());
        ASSERT_GE(player, 0);
        const size_t limit = c.cut == Cut::playerEnds     ? size_t(8 << 20)
                             : c.cut == Cut::playerAborts ? size_t(6 << 20)
                                                          : upload.size();
        Testing::Uploader uploader(player, upload, limit,
                                   c.cut == Cut::playerEnds     ? Testing::Uploader::End::shutdown
                                   : c.cut == Cut::playerAborts ? Testing::Uploader::End::abort
                                                                : Testing::Uploader::End::none);
        if (c.cut == Cut::clientGoes || c.cut == Cut::clientSilent) {
            ASSERT_TRUE(waitFor([&] { return server.count() >= size_t(4 << 20); }, std::chrono::seconds(20)));
        }
        if (c.cut == Cut::clientGoes) {
            tunnel.dropClient();
        } else if (c.cut == Cut::clientSilent) {
            tunnel.silenceClient();
            CPtcpChannelMng::ChannelPtr stream;
            ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(tunnel.server()->getPtcpChannelId(), stream));
            // Let what was on the way arrive; after that nothing comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const uint64_t last = stream->getLastRecvTime();
            stream.reset();
            // The next heartbeat carries the stream's end into the channel,
            // and the channel goes.
            tunnel.serverLongTask(last + CPtcpChannel::kSilenceLimitMs + 1);
            EXPECT_TRUE(waitFor([&] { return !tunnel.hasServer(); }));
        }
        EXPECT_TRUE(waitFor([&] { return server.ended(); }, std::chrono::seconds(40)));
        uploader.stop();
        const std::vector<uint8_t> got = server.got();
        EXPECT_EQ(c.expected, server.end()) << "after " << got.size() << " bytes";
        EXPECT_TRUE(std::equal(got.begin(), got.end(), upload.begin()))
            << "the bytes that came are the start";
        if (c.cut == Cut::playerEnds) {
            EXPECT_EQ(limit, got.size());
        } else {
            EXPECT_GE(got.size(), size_t(1 << 20));
        }
        if (c.cut != Cut::playerAborts) {
            ::close(player);
        }
    }
}

// A device's session let go while its port has taken little of what crossed
// the tunnel for it: the connection goes through the cut close, so the port,
// which reads only after the let-go, reads every byte that crossed and then a
// reset. The ends the device sees: its channel goes (as its program's server
// lets it go), its channel dies (the client silent past the limit) and is let
// go then, or the client's channel goes (a deleted mapping, a released
// client), which cuts the session ("RSET").
TEST(ProxyChannelCut, LetGoDeviceSessionResetsItsPortAfterEveryByteThatCrossed)
{
    enum class LetGo
    {
        channelGoes,
        channelDies,
        clientGoes,
    };
    struct Case
    {
        const char* name;
        LetGo how;
    };
    const Case cases[] = {
        {"the device's channel goes", LetGo::channelGoes},
        {"the device's channel dies, the client silent past the limit", LetGo::channelDies},
        {"the client's channel goes (mapping deleted, client released)", LetGo::clientGoes},
    };
    constexpr size_t kUpload = 128 << 10;
    const std::vector<uint8_t> upload = randomBytes(kUpload, 21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelLoopback tunnel;
        ASSERT_TRUE(waitFor([&] { return tunnel.connected(); }));
        tunnel.setReleaseDeadServer(c.how == LetGo::clientGoes);
        tunnel.setLongTasks(c.how != LetGo::channelDies);
        std::atomic<int> portEnd{-1};
        std::atomic<bool> letGo{false};
        std::vector<uint8_t> got;
        StreamEnd end = StreamEnd::silent;
        // A small window: most of the upload waits in the device's
        // connection, unsent.
        OneConnectionServer port(
            [&](int fd) {
                portEnd = fd;
                waitFor([&] { return letGo.load(); }, std::chrono::seconds(60));
                end = readToEnd(fd, &got, 10000);
                return OneConnectionServer::Finish::close;
            },
            16384);
        // Whatever stops the case, the port stops waiting first.
        struct Release
        {
            ~Release() { flag = true; }
            std::atomic<bool>& flag;
        } release{letGo};
        const int player = tunnel.connectPlayer(port.port());
        ASSERT_GE(player, 0);
        ASSERT_TRUE(sendAll(player, upload.data(), upload.size()));
        ASSERT_TRUE(waitFor([&] { return portEnd.load() >= 0; }));
        const int device = Testing::loopbackPeerOf(portEnd);
        ASSERT_GE(device, 0) << "the device's end of the port's connection";
        // All of it crossed: what the port has not read waits in its
        // receive queue or in the device's send queue.
        ASSERT_TRUE(waitFor([&] {
            return Testing::queuedBytes(portEnd, SIOCINQ) + Testing::queuedBytes(device, SIOCOUTQ) == kUpload;
        }));
        ASSERT_GT(Testing::queuedBytes(device, SIOCOUTQ), size_t(0));
        switch (c.how) {
        case LetGo::channelGoes:
            tunnel.dropServer();
            break;
        case LetGo::channelDies: {
            const uint32_t streamId = tunnel.server()->getPtcpChannelId();
            tunnel.silenceClient();
            // Silent past the limit as the stream last heard the client.
            ASSERT_TRUE(waitFor([&] {
                CPtcpChannelMng::ChannelPtr stream;
                if (!CPtcpChannelMng::getPtcpChannel(streamId, stream)) {
                    return false;
                }
                const uint64_t last = stream->getLastRecvTime();
                stream.reset();
                return !tunnel.serverLongTask(last + CPtcpChannel::kSilenceLimitMs + 1);
            }));
            // As the device's proxy server releases a dead channel.
            tunnel.dropServer();
            break;
        }
        case LetGo::clientGoes:
            tunnel.dropClient();
            ASSERT_TRUE(waitFor([&] { return tunnel.serverSessionCount() == 0; }));
            break;
        }
        letGo = true;
        ASSERT_TRUE(waitFor([&] { return port.done(); }));
        EXPECT_EQ(StreamEnd::reset, end);
        EXPECT_EQ(kUpload, got.size());
        EXPECT_TRUE(got == upload);
        ::close(player);
    }
}

// How the device's port ends its answer reaches the player: every byte the
// device read from it, then an orderly end only when the port ended its
// stream in order; its abort, or its close with input left unread (the
// system resets such a connection, as an HTTP server's close with a
// pipelined request unread does), reads as a reset. The same for a session
// younger or older than the connect limit, and for a player that takes the
// answer as fast as it comes or slowly, so that most of it still waits in
// the client when the cut arrives.
TEST_F(ProxyChannelLoopback, PlayerReadsTheDevicesAbortAsAResetAfterEveryByte)
{
    using Finish = OneConnectionServer::Finish;
    struct Case
    {
        const char* name;
        bool readsRequest;
        bool pipelined; // the player sends a second request the port never reads
        Finish finish;
        StreamEnd expected;
    };
    const Case cases[] = {
        {"the port aborts after its answer", true, false, Finish::abort, StreamEnd::reset},
        {"the port closes with the request unread", false, false, Finish::close, StreamEnd::reset},
        {"the port closes after a whole answer", true, false, Finish::close, StreamEnd::orderly},
        {"the port closes after a whole answer, a pipelined request unread", true, true, Finish::close,
         StreamEnd::reset},
    };
    constexpr size_t kRequest = 1024;
    const std::vector<uint8_t> answer = randomBytes(1 << 20, 8);
    tunnel.setSessionClock(runningClock.clock());
    for (const bool old : {false, true}) {
        for (const bool slow : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (old ? ", old" : ", young") +
                             (slow ? ", slow player" : ", fast player"));
                std::atomic<bool> aged{false};
                OneConnectionServer server([&](int fd) {
                    std::vector<uint8_t> request(kRequest);
                    if (c.readsRequest) {
                        recvAll(fd, request.data(), request.size());
                    }
                    if (!c.readsRequest || c.pipelined) {
                        // Input waits unread when the port closes.
                        waitReady(fd, POLLIN, 5000);
                    }
                    sendAll(fd, answer.data(), answer.size());
                    // Everything reached the device before the end: nothing
                    // of the answer is dropped by it.
                    Testing::waitAcknowledged(fd);
                    waitFor([&] { return aged.load(); });
                    return c.finish;
                });
                const int player = tunnel.connectPlayer(server.port());
                ASSERT_GE(player, 0);
                ASSERT_TRUE(sendAll(player, randomBytes(kRequest, 2).data(), kRequest));
                if (c.pipelined) {
                    ASSERT_TRUE(sendAll(player, randomBytes(kRequest, 3).data(), kRequest));
                }
                // The first byte: both sessions are established.
                ASSERT_TRUE(waitReady(player, POLLIN, 10000));
                if (old) {
                    // Past the 5000 ms connect limit.
                    runningClock.putForward(6000);
                }
                aged = true;
                std::vector<uint8_t> got;
                EXPECT_EQ(c.expected, Testing::readStream(player, &got, 4096, false, slow ? 1000 : 0, 20000));
                EXPECT_EQ(answer.size(), got.size());
                EXPECT_TRUE(got == answer);
                ::close(player);
            }
        }
    }
}

// A port that refuses an upload (it reads a short head, answers and closes
// with the rest unread, so its system resets the connection, as an HTTP
// server refusing an upload does) still gets its answer to the player, who
// keeps uploading until its own send fails and reads then. A failed write to
// the port stops the writing, not the reading: what the port sent before its
// reset crosses, then the cut.
TEST_F(ProxyChannelLoopback, PlayerGetsTheAnswerOfAPortThatRefusesItsUpload)
{
    constexpr size_t kHead = 1024;
    const std::vector<uint8_t> answer = randomBytes(100000, 12);
    const std::vector<uint8_t> upload = randomBytes(64 << 20, 13);
    tunnel.setSessionClock(runningClock.clock());
    for (int round = 0; round < 6; ++round) {
        const bool old = round % 2 == 1;
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + (old ? ", old" : ", young"));
        std::atomic<bool> headRead{false};
        std::atomic<bool> aged{false};
        OneConnectionServer server([&](int fd) {
            std::vector<uint8_t> head(kHead);
            recvAll(fd, head.data(), head.size());
            headRead = true;
            waitFor([&] { return aged.load(); });
            // The upload goes on arriving: the close right behind the
            // answer resets the connection.
            waitReady(fd, POLLIN, 5000);
            sendAll(fd, answer.data(), answer.size());
            return OneConnectionServer::Finish::close;
        });
        // A window that takes the whole answer while the player uploads.
        const int player = tunnel.connectPlayer(server.port(), 1 << 20);
        ASSERT_GE(player, 0);
        ASSERT_TRUE(sendAll(player, upload.data(), kHead));
        // The client sent it once it had the device's "CONN": both sessions
        // are established.
        ASSERT_TRUE(waitFor([&] { return headRead.load(); }));
        if (old) {
            // Past the 5000 ms connect limit.
            runningClock.putForward(6000);
        }
        aged = true;
        // Uploads until its send fails.
        size_t sent = kHead;
        while (sent < upload.size() && waitReady(player, POLLOUT, 20000)) {
            const ssize_t n = ::send(player, upload.data() + sent,
                                     std::min<size_t>(65536, upload.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += size_t(n);
        }
        ASSERT_LT(sent, upload.size()) << "the player's send never failed";
        std::vector<uint8_t> got;
        readToEnd(player, &got, 10000);
        EXPECT_EQ(answer.size(), got.size());
        EXPECT_TRUE(got == answer);
        ::close(player);
        ASSERT_TRUE(waitFor([&] { return tunnel.server()->sessionCount() == 0; }));
    }
}

// Cuts made while the stream is full: the end words the stream refuses wait
// and go out once it has room, behind everything sent before them, so every
// cut still reads as a cut at the other end. One player's upload fills the
// client's stream toward a port that takes nothing; meanwhile the answers of
// many other sessions find their players gone (each ended its side, then
// aborted), more at once than the room the stream keeps for control
// messages takes.
TEST_F(ProxyChannelLoopback, CutsMadeWhileTheStreamIsFullStillReadAsCuts)
{
    constexpr int kCuts = 48;
    tunnel.setSessionClock(runningClock.clock());
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "old sessions" : "young sessions");
        std::atomic<int> greeted{0};
        std::atomic<bool> answerNow{false};
        std::atomic<int> resets{0};
        std::vector<std::unique_ptr<OneConnectionServer>> ports;
        std::vector<int> players;
        for (int i = 0; i < kCuts; ++i) {
            ports.emplace_back(new OneConnectionServer([&](int fd) {
                uint8_t byte = 0;
                recvAll(fd, &byte, 1);
                ++greeted;
                waitFor([&] { return answerNow.load(); });
                const std::vector<uint8_t> answer(1024, 'a');
                sendAll(fd, answer.data(), answer.size());
                if (readToEnd(fd, nullptr, 15000) == StreamEnd::reset) {
                    ++resets;
                }
                return OneConnectionServer::Finish::close;
            }));
            players.push_back(tunnel.connectPlayer(ports.back()->port()));
            ASSERT_GE(players.back(), 0);
            ASSERT_EQ(1, ::send(players.back(), "g", 1, MSG_NOSIGNAL));
            ::shutdown(players.back(), SHUT_WR);
        }
        // Each port read its player's byte: every session is established,
        // and each client session has read its player's end.
        ASSERT_TRUE(waitFor([&] { return greeted.load() == kCuts; }));
        std::atomic<bool> hogReads{false};
        OneConnectionServer hogPort(
            [&](int fd) {
                waitFor([&] { return hogReads.load(); }, std::chrono::seconds(30));
                readToEnd(fd, nullptr, 5000);
                return OneConnectionServer::Finish::close;
            },
            16384);
        const int hog = tunnel.connectPlayer(hogPort.port());
        ASSERT_GE(hog, 0);
        const std::vector<uint8_t> flood(64 << 20, 'f');
        Testing::Uploader uploader(hog, flood, flood.size(), Testing::Uploader::End::none);
        // Full for good: every buffer on the way to the port is full too.
        ASSERT_TRUE(waitFor([&] { return fullFor(tunnel.client(), std::chrono::milliseconds(500)); }))
            << "the client's stream never filled";
        if (old) {
            // Past the 5000 ms connect limit.
            runningClock.putForward(6000);
        }
        for (int& player : players) {
            Testing::abortConnection(player);
        }
        answerNow = true;
        ASSERT_TRUE(waitFor([&] { return tunnel.client().pendingAckCount() > 0; }))
            << "the stream took every end word: nothing here waited";
        hogReads = true;
        EXPECT_TRUE(waitFor([&] { return resets.load() == kCuts; }, std::chrono::seconds(20)))
            << resets.load() << " of " << kCuts << " ports read a reset";
        EXPECT_TRUE(waitFor([&] { return tunnel.client().pendingAckCount() == 0; }));
        uploader.stop();
        ::close(hog);
        ports.clear();
        ASSERT_TRUE(waitFor([&] { return tunnel.server()->sessionCount() == 0; }));
    }
}

// The device's channel closes the connections that ended in order (the
// client's end reached it) while it lives: the port reads the end of
// stream behind the data, what it still sends is read and dropped so it never
// waits, and the connection goes once the port has it all.
TEST_F(ProxyChannelLoopback, DevicesChannelClosesAConnectionThatEndedInOrder)
{
    tunnel.client().setEndedPlayerQuietLimit(200);
    constexpr size_t kUpload = 256 << 10;
    std::atomic<bool> lingers{false};
    std::atomic<bool> wroteAfterEnd{false};
    std::vector<uint8_t> got;
    StreamEnd end = StreamEnd::silent;
    OneConnectionServer server(
        [&](int fd) {
            // Takes nothing until the connection lingers with most of the
            // upload still waiting for it.
            waitFor([&] { return lingers.load(); }, std::chrono::seconds(10));
            end = Testing::readToEnd(fd, &got, 10000);
            // Far more than every buffer on the way holds.
            const std::vector<uint8_t> more(8 << 20, 'm');
            size_t sent = 0;
            while (sent < more.size() && waitReady(fd, POLLOUT, 5000)) {
                const ssize_t n =
                    ::send(fd, more.data() + sent, more.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN) {
                    continue;
                }
                if (n <= 0) {
                    // The connection went once everything was taken.
                    sent = more.size();
                    break;
                }
                sent += size_t(n);
            }
            wroteAfterEnd = sent == more.size();
            return OneConnectionServer::Finish::close;
        },
        16384);
    const int player = tunnel.connectPlayer(server.port());
    ASSERT_GE(player, 0);
    const auto upload = randomBytes(kUpload, 4);
    ASSERT_TRUE(sendAll(player, upload.data(), upload.size()));
    ::shutdown(player, SHUT_WR);
    ASSERT_TRUE(waitFor([&] { return tunnel.server()->lingeringCount() == 1; }));
    lingers = true;
    ASSERT_TRUE(waitFor([&] { return server.done(); }));
    EXPECT_EQ(StreamEnd::orderly, end);
    EXPECT_TRUE(got == upload);
    EXPECT_TRUE(wroteAfterEnd) << "the port's writes after the end were never taken";
    EXPECT_TRUE(waitFor([&] { return tunnel.server()->lingeringCount() == 0; }));
    ::close(player);
}

// Nothing listens on the device's port: the device's connect is refused,
// and the player, whose connection the client had already accepted, reads
// the nearest an accepted connection gets to a refused one: a reset, never
// the orderly end of an empty answer.
TEST_F(ProxyChannelLoopback, SessionToAClosedPortResetsThePlayer)
{
    uint16_t unused = 0;
    const int reserved = Testing::listenLoopback(unused);
    ::close(reserved);
    const int player = tunnel.connectPlayer(unused);
    ASSERT_GE(player, 0);
    expectResetAndNothingElse(tunnel, player);
}

// The device is gone without a word, so nothing ever answers a session's
// SYN: the player reads nothing while the session is no older than the
// 5000 ms connect limit, and a reset once it is older; it never waits for
// the channel's life.
TEST_F(ProxyChannelLoopback, PlayerWhoseSynIsNeverAnsweredIsResetAtTheConnectLimit)
{
    // The channel outlives the device's silence meanwhile.
    tunnel.setLongTasks(false);
    tunnel.client().setSessionClock(stoppedClock.clock());
    tunnel.dropServerSilently();
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    stoppedClock.putForward(CProxySession::kConnectLimitMs - 1);
    EXPECT_FALSE(waitReady(player, POLLIN, 300)) << "the player reads nothing before the limit";
    EXPECT_EQ(1, tunnel.client().sessionCount());
    stoppedClock.putForward(1);
    EXPECT_FALSE(waitReady(player, POLLIN, 300)) << "the player reads nothing at the limit";
    EXPECT_EQ(1, tunnel.client().sessionCount());
    stoppedClock.putForward(1);
    expectResetAndNothingElse(tunnel, player);
}

// Sessions that connect while the device's stream toward the client is full:
// each "CONN" the stream cannot take waits and goes out once it has room,
// ahead of anything else of its session, and the session connects as any
// other. One port's answer to a player that reads nothing fills the stream;
// meanwhile more players connect at once than the room the stream keeps for
// control messages takes. The sessions' clock stands still: none reaches its
// connect limit meanwhile.
TEST_F(ProxyChannelLoopback, SessionsWhoseConnTheStreamRefusedStillConnect)
{
    constexpr int kPlayers = 96;
    tunnel.setSessionClock(stoppedClock.clock());
    DeviceStreamHog hog(tunnel);
    ASSERT_TRUE(hog.connected());
    ASSERT_TRUE(waitFor([&] { return fullFor(*tunnel.server(), std::chrono::milliseconds(500)); }))
        << "the device's stream never filled";
    std::vector<int> players;
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(tunnel.connectPlayer(echo.port()));
        ASSERT_GE(players.back(), 0);
    }
    ASSERT_TRUE(waitFor([&] { return echo.accepted() == kPlayers; }));
    // Not fatal: a CONN that is dropped instead of kept shows here and in
    // the echoes below.
    EXPECT_TRUE(waitFor([&] { return tunnel.server()->pendingAckCount() > 0; }))
        << "no CONN waits: the stream took them all, or they were lost";
    hog.cut();
    std::atomic<int> exact{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < kPlayers; ++i) {
        runs.emplace_back([&, i] {
            if (echoesExactly(players[i], randomBytes(1000, 200 + i))) {
                ++exact;
            }
        });
    }
    for (auto& run : runs) {
        run.join();
    }
    EXPECT_EQ(kPlayers, exact.load());
    EXPECT_EQ(0u, tunnel.server()->pendingAckCount());
    for (int player : players) {
        ::close(player);
    }
}

// Players connect to ports that answer at once while the device's stream is
// full, so the "CONN"s the stream has no room for wait for a retry. The
// device's heartbeat, which retries them, is held from their first try on
// (the hold stands for a heartbeat still to come): meanwhile the waiting
// words go out only with what the pump sends. Then the stream drains.
class ProxyChannelConnWaits : public ProxyChannelLoopback
{
protected:
    static constexpr int kPlayers = 96;

    void SetUp() override
    {
        ProxyChannelLoopback::SetUp();
        tunnel.setSessionClock(stoppedClock.clock());
    }
    void TearDown() override { tunnel.holdServerHeartbeat(false); }

    void connectWhileFull(const AnsweringPorts& ports, std::vector<int>& players)
    {
        DeviceStreamHog hog(tunnel);
        ASSERT_TRUE(hog.connected());
        ASSERT_TRUE(waitFor([&] { return fullFor(*tunnel.server(), std::chrono::milliseconds(500)); }))
            << "the device's stream never filled";
        for (int i = 0; i < kPlayers; ++i) {
            players.push_back(tunnel.connectPlayer(ports.port()));
            ASSERT_GE(players.back(), 0);
        }
        // Each device session's connect is done, and each is in the table
        // (a connect on loopback may be done before its session is): this
        // heartbeat sends each "CONN" or leaves it waiting.
        ASSERT_TRUE(waitFor(
            [&] { return ports.accepted() == kPlayers && tunnel.server()->sessionCount() == kPlayers + 1; }));
        tunnel.tickNow();
        tunnel.holdServerHeartbeat(true);
        ASSERT_GT(tunnel.server()->pendingAckCount(), 0u) << "the stream took every CONN: none waited";
    }
};

// A session's data never overtakes its waiting "CONN". The client takes a
// session's data before its "CONN" (the peer connected, or the data would
// not come), so a "CONN" left behind would reset, at the 5000 ms connect
// limit, a player that already read its answer. With the heartbeat held, a
// "CONN" that data overtook still waits when every player has read its
// answer; then the sessions' clock passes the limit.
TEST_F(ProxyChannelConnWaits, DataOfASessionNeverOvertakesItsWaitingConn)
{
    const std::vector<uint8_t> answer = randomBytes(3000, 61);
    AnsweringPorts ports(answer, false);
    std::vector<int> players;
    ASSERT_NO_FATAL_FAILURE(connectWhileFull(ports, players));
    int whole = 0;
    for (int player : players) {
        std::vector<uint8_t> got(answer.size());
        if (recvAll(player, got.data(), got.size()) == got.size() && got == answer) {
            ++whole;
        }
    }
    EXPECT_EQ(kPlayers, whole);
    ASSERT_TRUE(waitFor([&] { return tunnel.client().sessionCount() == kPlayers; }))
        << "the hog's session never went";
    stoppedClock.putForward(CProxySession::kConnectLimitMs + 1);
    tunnel.tickNow();
    EXPECT_EQ(kPlayers, tunnel.client().sessionCount())
        << "sessions that had data ended at the connect limit";
    int reset = 0;
    for (int player : players) {
        if (waitReady(player, POLLIN, 0)) {
            ++reset;
        }
        ::close(player);
    }
    EXPECT_EQ(0, reset) << "players reset after their answer";
}

// A session's end word goes behind its waiting "CONN": an end ahead of it
// reaches a client session that never connected, whose player reads a reset
// in place of the answer's end. The ports answer and end at once, and every
// device session ends (the once-a-second task lets it go, and it says how
// it ended) before the held heartbeat retries. Every player reads its whole
// answer and an orderly end. In the row whose ports end without a word the
// sessions send no data, so only the end word's own wait keeps it behind.
TEST_F(ProxyChannelConnWaits, EndOfASessionNeverOvertakesItsWaitingConn)
{
    for (const size_t size : {size_t(0), size_t(3000)}) {
        SCOPED_TRACE(testing::Message() << size << " byte answers");
        const std::vector<uint8_t> answer = randomBytes(size, 62);
        AnsweringPorts ports(answer, true);
        std::vector<int> players;
        ASSERT_NO_FATAL_FAILURE(connectWhileFull(ports, players));
        ASSERT_TRUE(waitFor([&] { return tunnel.server()->sessionCount() == 0; }))
            << "device sessions that never ended";
        tunnel.holdServerHeartbeat(false);
        int inOrder = 0;
        for (int player : players) {
            std::vector<uint8_t> got;
            if (readToEnd(player, &got) == StreamEnd::orderly && got == answer) {
                ++inOrder;
            }
            ::close(player);
        }
        EXPECT_EQ(kPlayers, inOrder) << "players that read their whole answer and an orderly end";
        EXPECT_TRUE(waitFor([&] { return tunnel.client().sessionCount() == 0; }));
        EXPECT_TRUE(waitFor([&] { return tunnel.server()->pendingAckCount() == 0; }));
    }
}

// A session whose id the device still holds is refused ("SINV") before its
// "CONN": the same player connection goes on under a new id.
TEST_F(ProxyChannelLoopback, RefusedSessionIdMovesThePlayerToANewSession)
{
    const Testing::OccupiedSessionIds occupied(tunnel, echo.port(), 1, [&] { return echo.accepted(); });
    ASSERT_TRUE(occupied.ready());
    const int player = tunnel.connectPlayer(echo.port());
    ASSERT_GE(player, 0);
    EXPECT_TRUE(echoesExactly(player, randomBytes(5000, 5))) << "the same connection, under its new id";
    const std::vector<uint32_t> ids = tunnel.client().sessionIds();
    ASSERT_EQ(1u, ids.size());
    EXPECT_NE(occupied.ids()[0], ids[0]);
    ::close(player);
}

TEST_F(ProxyChannelLoopback, RemoteOptionsObeyRemoteCommandAndBounds)
{
    auto& options = tunnel.serverOptions();
    ASSERT_TRUE(tunnel.client().setRemoteOption(CProxyServerConfig::optionRemoteCommand, 0));
    ASSERT_TRUE(waitFor([&] { return options.getConfig(CProxyServerConfig::optionRemoteCommand) == 0; }));
    ASSERT_TRUE(tunnel.client().setRemoteOption(CProxyServerConfig::optionMtu, 1000));
    ASSERT_TRUE(tunnel.client().setRemoteOption(CProxyServerConfig::optionRemoteCommand, 1));
    ASSERT_TRUE(waitFor([&] { return options.getConfig(CProxyServerConfig::optionRemoteCommand) == 1; }));
    EXPECT_EQ(1280, options.getConfig(CProxyServerConfig::optionMtu))
        << "taken while remote commands were off";
    // Values from the wire are bounded like local ones.
    ASSERT_TRUE(tunnel.client().setRemoteOption(CProxyServerConfig::optionPtcpRecvBuffer, 0x7FFFFFFF));
    ASSERT_TRUE(tunnel.client().setRemoteOption(CProxyServerConfig::optionMtu, 1000));
    ASSERT_TRUE(waitFor([&] { return options.getConfig(CProxyServerConfig::optionMtu) == 1000; }));
    EXPECT_EQ(0xFFFF, options.getConfig(CProxyServerConfig::optionPtcpRecvBuffer));
}

TEST_F(ProxyChannelLoopback, SilentDeviceEndsTheChannelAfterTheSilenceLimit)
{
    tunnel.setLongTasks(false);
    tunnel.dropServerSilently();
    CPtcpChannelMng::ChannelPtr stream;
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(tunnel.client().getPtcpChannelId(), stream));
    // Let what was on the way arrive; after that nothing comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t last = stream->getLastRecvTime();
    stream.reset();
    EXPECT_TRUE(tunnel.client().longTimeTaskDeal(last + 30000));
    EXPECT_EQ(CProxyChannel::stateConnSuccess, tunnel.client().getState());
    tunnel.client().longTimeTaskDeal(last + 30001);
    // The next heartbeat carries the stream's end into the channel.
    EXPECT_TRUE(waitFor([&] { return tunnel.client().getState() == CProxyChannel::stateDisconnect; }));
    EXPECT_FALSE(tunnel.client().longTimeTaskDeal(last + 30002));
}

} // namespace
} // namespace Korvel::Tou
