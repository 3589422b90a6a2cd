#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/infra/Time.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/LingeringCloser.h"
#include "korvel/tou/channel/ProxySession.h"
#include "korvel/tou/channel/TouMessage.h"

namespace Korvel::Tou {
namespace {

using Korvel::Memory::CPacket;

CPacket dataMessage(uint32_t session, const std::vector<uint8_t>& payload)
{
    CPacket packet(payload.size() + TouMessage::headerSize);
    TouMessage::buildHeader(packet.getBuffer(), packet.size(), touTypeData, payload.size(), session);
    std::memcpy(packet.getBuffer() + TouMessage::headerSize, payload.data(), payload.size());
    return packet;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t(seed + i * 7);
    }
    return bytes;
}

// The peer's ACK with the given code, taken by the session.
void ack(CProxySession& session, int state)
{
    bool consumed = true;
    session.onData(TouMessage::createAckPacket(session.getId(), state), consumed);
}

// Heartbeats a device's session while its connect to the port is under way
// (the heartbeat is what looks at it); false when it had no outcome within
// the shared limit.
bool waitWhileConnecting(CProxySession& session)
{
    return Korvel::Testing::waitFor([&] {
        session.heartbeat();
        return session.getState() != CProxySession::stateConn;
    });
}

// The channel side a session sees: a stream with a settable free space that
// takes at most a settable number of packets per batch, and records them;
// connections that end in order linger here, as in a channel.
struct FakeChannel
{
    int send(const CPacket& packet)
    {
        control.push_back(packet);
        return int(packet.size());
    }
    int space() { return freeSpace; }
    int writev(const CPacket* packets, int count, int* taken)
    {
        *taken = std::min(count, takeLimit);
        int bytes = 0;
        for (int i = 0; i < *taken; ++i) {
            const TouMessage message(packets[i]);
            stream.insert(stream.end(), message.payload(), message.payload() + message.payloadLength());
            bytes += int(packets[i].size());
        }
        return refuse ? -1 : bytes;
    }
    std::unique_ptr<CProxySession> session(uint32_t id, int mtu = 1280)
    {
        auto created = std::make_unique<CProxySession>(
            id, CProxySession::SendFunction(&FakeChannel::send, this),
            CProxySession::SpaceFunction(&FakeChannel::space, this),
            CProxySession::BatchSendFunction(&FakeChannel::writev, this), "127.0.0.1", 80, mtu);
        created->setOrderlyClose(CProxySession::CloseFunction(&FakeChannel::linger, this));
        created->setCutClose(CProxySession::CloseFunction(&FakeChannel::cut, this));
        return created;
    }
    void linger(const CProxySession::SocketPtr& socket)
    {
        lingering.adopt(socket, Infra::monotonicMilliseconds());
    }
    void cut(const CProxySession::SocketPtr& socket)
    {
        lingering.adoptCut(socket, Infra::monotonicMilliseconds());
    }
    // The ack states sent from mark on.
    std::vector<int> acksSince(size_t mark) const
    {
        std::vector<int> states;
        for (size_t i = mark; i < control.size(); ++i) {
            if (TouMessage(control[i]).type() == touTypeAck) {
                states.push_back(TouMessage(control[i]).getAckState());
            }
        }
        return states;
    }
    bool lastAckIs(int ackState) const
    {
        return !control.empty() && TouMessage(control.back()).type() == touTypeAck &&
               TouMessage(control.back()).getAckState() == ackState;
    }

    int freeSpace = 1 << 20;
    int takeLimit = 1 << 20;
    bool refuse = false;
    std::vector<uint8_t> stream;
    std::vector<CPacket> control;
    CLingeringCloser lingering;
};

// What one of a connection's queues holds; -1 where the socket cannot tell.
int queueBytes(int fd, unsigned long queue)
{
    int bytes = -1;
    return ::ioctl(fd, queue, &bytes) == 0 ? bytes : -1;
}

// Writes junk (0xEE) into from until the connection to to holds no more,
// and stays so until to reads. The first refused write is not enough: on a
// busy machine it may come from a send queue the kernel has not yet carried
// across, whose acknowledgements make room for a later write. So the fill
// goes on until nothing is in flight (every byte sent is acknowledged: only
// to's read can make room now), nothing moves over a pause, and a write is
// still refused.
void fillConnection(int from, int to)
{
    std::vector<uint8_t> junk(65536, 0xEE);
    const auto write = [&] {
        size_t total = 0;
        ssize_t n;
        while ((n = ::send(from, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0) {
            total += size_t(n);
        }
        return total;
    };
    const auto queues = [&] {
        return std::array<int, 3>{queueBytes(from, SIOCOUTQ), queueBytes(from, SIOCOUTQNSD),
                                  queueBytes(to, SIOCINQ)};
    };
    const bool full = Korvel::Testing::waitFor([&] {
        write();
        const auto before = queues();
        // A local stream pair has no flight: what it sends is in to's queue.
        const bool inFlight = before[1] >= 0 && before[0] != before[1];
        if (inFlight) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return write() == 0 && queues() == before;
    });
    EXPECT_TRUE(full) << "the connection never stayed full";
}

// A connected stream pair; the session takes one end, the test plays the player.
struct PlayerPair
{
    PlayerPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~PlayerPair()
    {
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
    }
    int sessionEnd() const { return fds[0]; }
    int player() const { return fds[1]; }
    // Fills the session's end until the kernel takes no more.
    void fillSessionSide()
    {
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        fillConnection(fds[0], fds[1]);
    }
    size_t drainPlayer(std::vector<uint8_t>* keep = nullptr)
    {
        std::vector<uint8_t> buffer(65536);
        size_t total = 0;
        ssize_t n;
        while ((n = ::recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
            total += size_t(n);
            if (keep) {
                keep->insert(keep->end(), buffer.begin(), buffer.begin() + n);
            }
        }
        return total;
    }
    int fds[2] = {-1, -1};
};

// A loopback TCP connection: the session takes the accepted end, the test
// plays the player on the other, where a reset shows as ECONNRESET.
struct TcpPlayer
{
    TcpPlayer()
    {
        uint16_t port = 0;
        const int listener = Testing::listenLoopback(port);
        player = Testing::connectLoopback(port);
        sessionEnd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~TcpPlayer() { ::close(player); }
    // Fills the session's end until the kernel takes no more.
    void fillSessionSide() const { fillConnection(sessionEnd, player); }
    // A session of channel that runs on this connection.
    std::unique_ptr<CProxySession> connectedSession(FakeChannel& channel, uint32_t id) const
    {
        auto session = channel.session(id);
        session->attachSocket(sessionEnd);
        session->setState(CProxySession::stateConnSuccess);
        return session;
    }
    // The player ends its sending side, and the session reads that end.
    void halfClose(CProxySession& session) const
    {
        ::shutdown(player, SHUT_WR);
        ASSERT_TRUE(Testing::waitReady(sessionEnd, POLLIN, 5000));
        bool full = false;
        ASSERT_TRUE(session.readTcp(full));
    }
    int player = -1;
    int sessionEnd = -1; // the session's to close
};

TEST(ProxySessionTake, LargestReadWhoseMessagesFitTheFreeSpace)
{
    struct Case
    {
        int space;
        int mtu;
        int take;
        int messages;
    };
    const Case cases[] = {
        {2000, 1280, 1976, 2},                 // 1292 + 708 bytes
        {1300, 1280, 1280, 1},                 // 8 bytes over a message are no room for a header
        {650, 1280, 638, 1},                   // below half an MTU: the pump reports the stream full
        {200000, 1280, 101 * 1280 + 568, 102}, // capped at the 131072-byte read buffer
        {2000, 0, 1976, 2},                    // MTU 0 means 1280
        {4048, 5000, 4024, 2},                 // an MTU beyond one PhonyTcp packet is cut to 2012
        {-5, 1280, 0, 0},
    };
    for (const Case& c : cases) {
        int messages = -1;
        EXPECT_EQ(c.take, CProxySession::computeTake(c.space, c.mtu, &messages)) << c.space << "/" << c.mtu;
        EXPECT_EQ(c.messages, messages) << c.space << "/" << c.mtu;
    }
}

TEST(ProxySession, HeldMessageWaitsForThePlayerAndKeepsTheOrder)
{
    FakeChannel channel;
    PlayerPair pair;
    auto session = channel.session(7);
    ASSERT_TRUE(session->attachSocket(pair.sessionEnd()));
    pair.fillSessionSide();

    const auto first = pattern(5000, 1);
    const auto second = pattern(3000, 2);
    bool consumed = true;
    session->onData(dataMessage(7, first), consumed);
    EXPECT_TRUE(consumed) << "the first message is taken and held";
    session->flushPending();
    EXPECT_FALSE(session->isSendIdle()) << "the player took too little of it";
    consumed = true;
    session->onData(dataMessage(7, second), consumed);
    EXPECT_FALSE(consumed) << "a second one stays with the channel while one is held";

    std::vector<uint8_t> got;
    pair.drainPlayer();
    // Whatever the kernel took of the first message arrives after the junk:
    // flush and drain until it is all written.
    for (int i = 0; i < 100 && !session->isSendIdle(); ++i) {
        session->flushPending();
        pair.drainPlayer(&got);
    }
    ASSERT_TRUE(session->isSendIdle());
    consumed = true;
    session->onData(dataMessage(7, second), consumed);
    EXPECT_TRUE(consumed);
    session->flushPending();
    pair.drainPlayer(&got);

    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // The junk that filled the buffer at first is 0xEE throughout; the
    // messages end the stream.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.end() - expected.size()));
}

TEST(ProxySession, ClosedPlayerEndsTheSessionAndItsDataNoLongerBlocks)
{
    FakeChannel channel;
    PlayerPair pair;
    auto session = channel.session(9);
    session->attachSocket(pair.sessionEnd());
    pair.fillSessionSide();
    bool consumed = true;
    session->onData(dataMessage(9, pattern(4000, 3)), consumed);
    ASSERT_FALSE(session->isSendIdle());

    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    // Writing to the closed player fails without ending the process; what
    // the player sent before it went is still read, then the session ends.
    session->flushPending();
    EXPECT_TRUE(session->isSendIdle());
    consumed = true;
    session->onData(dataMessage(9, pattern(100, 4)), consumed);
    EXPECT_TRUE(consumed) << "data nobody can take any more is dropped, never left at the head";
    bool full = false;
    EXPECT_FALSE(session->readTcp(full));
    EXPECT_EQ(CProxySession::stateDisconnect, session->getState());
    EXPECT_EQ(CProxySession::End::ownFailed, session->ending());
}

// A player that shuts down its sending side after its request still gets
// the answer: the session stops reading it, and ends when the peer does.
TEST(ProxySession, PlayerThatEndsItsSendingSideStillGetsTheAnswer)
{
    FakeChannel channel;
    PlayerPair pair;
    auto session = channel.session(3);
    session->attachSocket(pair.sessionEnd());
    session->setState(CProxySession::stateConnSuccess);
    const auto bytes = pattern(3000, 5);
    ASSERT_EQ(ssize_t(bytes.size()), ::send(pair.player(), bytes.data(), bytes.size(), 0));
    bool full = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_EQ(bytes, channel.stream);
    ::shutdown(pair.player(), SHUT_WR);
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_EQ(CProxySession::stateConnSuccess, session->getState());
    EXPECT_EQ(bytes, channel.stream);

    const auto answer = pattern(2000, 6);
    bool consumed = true;
    session->onData(dataMessage(3, answer), consumed);
    session->flushPending();
    session->onData(TouMessage::createAckPacket(3, TouMessage::ackDisconnected), consumed);
    EXPECT_EQ(CProxySession::stateDisconnect, session->getState());
    std::vector<uint8_t> got;
    pair.drainPlayer(&got);
    EXPECT_EQ(answer, got);
}

// The peer's "DISC" comes behind its last data; data the player has not yet
// taken is still written, and only then does the session end.
TEST(ProxySession, PeersEndWaitsUntilWhatItSentIsWritten)
{
    FakeChannel channel;
    PlayerPair pair;
    auto session = channel.session(4);
    session->attachSocket(pair.sessionEnd());
    session->setState(CProxySession::stateConnSuccess);
    pair.fillSessionSide();
    const auto last = pattern(5000, 7);
    bool consumed = true;
    session->onData(dataMessage(4, last), consumed);
    session->onData(TouMessage::createAckPacket(4, TouMessage::ackDisconnected), consumed);
    EXPECT_EQ(CProxySession::stateConnSuccess, session->getState());
    bool full = false;
    EXPECT_TRUE(session->readTcp(full)) << "still alive, but reads nothing more";

    std::vector<uint8_t> got;
    for (int i = 0; i < 100 && session->getState() != CProxySession::stateDisconnect; ++i) {
        pair.drainPlayer(&got);
        session->flushPending();
    }
    pair.drainPlayer(&got);
    EXPECT_EQ(CProxySession::stateDisconnect, session->getState());
    ASSERT_GE(got.size(), last.size());
    EXPECT_TRUE(std::equal(last.begin(), last.end(), got.end() - last.size()));
}

// After the player's end of stream the session waits for the peer only as
// long as nothing waits for the player: not while data is held in the
// session, nor while the player leaves it in the connection's send queue.
TEST(ProxySession, WaitAfterThePlayersEndRunsOnlyWhileNothingWaitsForThePlayer)
{
    struct Case
    {
        const char* name;
        bool holdInSession;
    };
    const Case cases[] = {
        {"held in the session", true},
        {"queued in the connection", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        TcpPlayer pair;
        // The session's time moves only as the test moves it: however slowly
        // a busy machine carries the bytes, no wait runs out meanwhile.
        Testing::SkewedClock clock(false);
        auto session = pair.connectedSession(channel, 5);
        session->setClock(clock.clock());
        session->setEndedPlayerQuietLimit(50);
        pair.halfClose(*session);
        pair.fillSessionSide();
        bool consumed = true;
        if (c.holdInSession) {
            session->onData(dataMessage(5, pattern(5000, 8)), consumed);
            session->flushPending();
            ASSERT_FALSE(session->isSendIdle());
        }
        clock.putForward(200);
        session->heartbeat();
        EXPECT_EQ(CProxySession::stateConnSuccess, session->getState()) << "a paused player is no silence";

        // The player takes everything: nothing held, nothing unacknowledged,
        // nothing left to read.
        ASSERT_TRUE(Korvel::Testing::waitFor([&] {
            std::vector<uint8_t> buffer(65536);
            while (::recv(pair.player, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
            }
            session->flushPending();
            session->heartbeat();
            return session->isSendIdle() && Testing::queuedBytes(pair.sessionEnd, SIOCOUTQ) == 0 &&
                   !Testing::waitReady(pair.player, POLLIN, 0);
        })) << "the player never took everything";
        EXPECT_EQ(CProxySession::stateConnSuccess, session->getState());
        // Then the wait runs out: the last answer was at 200 ms, and the
        // wait is over past 50 ms more, not at them.
        for (const uint64_t at : {uint64_t(249), uint64_t(250), uint64_t(251)}) {
            clock.putForward(at - clock.read());
            session->heartbeat();
            EXPECT_EQ(at > 250 ? CProxySession::stateDisconnect : CProxySession::stateConnSuccess,
                      session->getState())
                << at << " ms";
        }
    }
}

// How the player's connection ends: in order only when the peer's "DISC"
// ended a running session after everything before it was written; every end
// the tunnel makes itself is a reset.
TEST(ProxySession, OnlyThePeersEndAfterItsDataClosesThePlayerInOrder)
{
    struct Case
    {
        const char* name;
        std::function<void(CProxySession&, const TcpPlayer&)> end;
        Testing::StreamEnd expected;
    };
    const auto disc = [](CProxySession& session) {
        bool consumed = true;
        session.onData(TouMessage::createAckPacket(session.getId(), TouMessage::ackDisconnected), consumed);
    };
    const auto answer = [](CProxySession& session) {
        bool consumed = true;
        session.onData(dataMessage(session.getId(), pattern(2000, 9)), consumed);
        session.flushPending();
    };
    const Case cases[] = {
        {"the peer's DISC after its data",
         [&](CProxySession& session, const TcpPlayer&) {
             answer(session);
             disc(session);
         },
         Testing::StreamEnd::orderly},
        {"the peer's DISC after the player's end of stream",
         [&](CProxySession& session, const TcpPlayer& pair) {
             pair.halfClose(session);
             answer(session);
             disc(session);
         },
         Testing::StreamEnd::orderly},
        {"the session goes in mid-answer (a deleted mapping, a dead channel)",
         [&](CProxySession& session, const TcpPlayer&) { answer(session); }, Testing::StreamEnd::reset},
        {"the session goes while the peer's last data is still held",
         [&](CProxySession& session, const TcpPlayer& pair) {
             pair.fillSessionSide();
             answer(session);
             disc(session);
             ASSERT_EQ(CProxySession::stateConnSuccess, session.getState());
         },
         Testing::StreamEnd::reset},
        {"the peer stays silent after the player's end of stream",
         [&](CProxySession& session, const TcpPlayer& pair) {
             session.setEndedPlayerQuietLimit(0);
             pair.halfClose(session);
             answer(session);
             // Once the player has the answer; that may take a while on a
             // busy machine.
             ASSERT_TRUE(Korvel::Testing::waitFor([&] {
                 session.heartbeat();
                 return session.getState() == CProxySession::stateDisconnect;
             }));
             disc(session);
         },
         Testing::StreamEnd::reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        TcpPlayer pair;
        // The session goes at the end of this statement.
        c.end(*pair.connectedSession(channel, 6), pair);
        const Testing::StreamEnd end = Testing::readToEnd(pair.player, nullptr, 5000);
        EXPECT_EQ(c.expected, end);
    }
}

// After the peer's "DISC" and everything before it written, the other end
// of the connection gets every byte and then the orderly end even when it
// keeps sending: bytes nobody reads any more must not turn the close into a
// reset that drops the tail still queued for it. On the player's side the
// other end is the player; on the device's side it is the device's server.
TEST(ProxySession, OtherEndThatKeepsSendingGetsEveryByteAndTheOrderlyEnd)
{
    struct Case
    {
        const char* name;
        bool playerSide;
    };
    const Case cases[] = {
        {"player", true},
        {"device's server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        uint16_t port = 0;
        const int listener = Testing::listenLoopback(port);
        // A small window: most of the last data waits in the session's
        // connection when the session ends.
        const int window = 16384;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        auto session = channel.session(30);
        int other = -1;
        if (c.playerSide) {
            other = Testing::connectLoopback(port, window);
            session->attachSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            session->setState(CProxySession::stateConnSuccess);
        } else {
            ASSERT_TRUE(session->connect("127.0.0.1", port, 65536, 1 << 20));
            other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            waitWhileConnecting(*session);
            ASSERT_EQ(CProxySession::stateConnSuccess, session->getState());
        }
        ::close(listener);
        ASSERT_GE(other, 0);
        ASSERT_EQ(5, ::send(other, "hello", 5, 0)) << "sent and never read by the session";

        const auto last = pattern(256 << 10, 10);
        bool consumed = true;
        for (size_t offset = 0; offset < last.size(); offset += 2000) {
            const size_t size = std::min<size_t>(2000, last.size() - offset);
            session->onData(
                dataMessage(30, std::vector<uint8_t>(last.begin() + offset, last.begin() + offset + size)),
                consumed);
            ASSERT_TRUE(consumed);
        }
        session->flushPending();
        ASSERT_TRUE(session->isSendIdle()) << "the connection takes it all";
        session->onData(TouMessage::createAckPacket(30, TouMessage::ackDisconnected), consumed);
        ASSERT_EQ(CProxySession::stateDisconnect, session->getState());
        session.reset();

        // The other end sends a byte before each read, and the channel's
        // heartbeat runs meanwhile.
        std::vector<uint8_t> got;
        std::vector<uint8_t> buffer(4096);
        Testing::StreamEnd end = Testing::StreamEnd::silent;
        while (Testing::waitReady(other, POLLIN, 5000)) {
            const ssize_t n = ::recv(other, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                end = n == 0 ? Testing::StreamEnd::orderly
                             : (errno == ECONNRESET ? Testing::StreamEnd::reset : Testing::StreamEnd::failed);
                break;
            }
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            ::send(other, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            channel.lingering.step(Infra::monotonicMilliseconds());
        }
        EXPECT_EQ(Testing::StreamEnd::orderly, end);
        EXPECT_EQ(last.size(), got.size());
        EXPECT_TRUE(got == last);
        ::close(other);
    }
}

// Once the peer's "DISC" came, what the player sends is read and dropped
// while the last data still waits for it: a player that sends a large
// request before it reads anything would otherwise wait for room to send for
// ever, and never take the end of the answer.
TEST(ProxySession, PlayerThatSendsBeforeItReadsIsStillReadAfterThePeersEnd)
{
    FakeChannel channel;
    TcpPlayer pair;
    auto session = pair.connectedSession(channel, 32);
    pair.fillSessionSide();
    const auto last = pattern(5000, 12);
    bool consumed = true;
    session->onData(dataMessage(32, last), consumed);
    session->flushPending();
    ASSERT_FALSE(session->isSendIdle());
    session->onData(TouMessage::createAckPacket(32, TouMessage::ackDisconnected), consumed);
    ASSERT_EQ(CProxySession::stateConnSuccess, session->getState());

    // More than every buffer on the way holds; the pump runs meanwhile.
    const std::vector<uint8_t> request(16 << 20, 'q');
    for (size_t sent = 0, idle = 0; sent < request.size();) {
        const ssize_t n =
            ::send(pair.player, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        bool full = false;
        session->readTcp(full);
        if (n > 0) {
            sent += size_t(n);
            idle = 0;
        } else if (!Testing::waitReady(pair.player, POLLOUT, 10)) {
            // 20 s without progress.
            ASSERT_LT(++idle, 2000u) << "stuck after " << sent << " bytes";
        }
    }

    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(65536);
    Korvel::Testing::waitFor([&] {
        ssize_t n;
        while ((n = ::recv(pair.player, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        session->flushPending();
        return session->getState() == CProxySession::stateDisconnect;
    });
    ASSERT_EQ(CProxySession::stateDisconnect, session->getState());
    session.reset();
    EXPECT_EQ(Testing::StreamEnd::orderly, Testing::readToEnd(pair.player, &got, 5000));
    ASSERT_GE(got.size(), last.size());
    EXPECT_TRUE(std::equal(last.begin(), last.end(), got.end() - last.size()));
}

// A fresh session waits for the peer after the player's end of stream as long
// as the tunnel's stream waits for a silent peer, 30 s: a shorter wait cuts a
// slow answer to a half-closed player.
TEST(ProxySession, FreshSessionWaitsThirtySecondsAfterThePlayersEnd)
{
    FakeChannel channel;
    EXPECT_EQ(uint64_t(30000), channel.session(31)->endedPlayerQuietLimit());
}

TEST(ProxySession, BytesTheStreamDoesNotTakeGoFirstNextTime)
{
    FakeChannel channel;
    channel.takeLimit = 1;
    PlayerPair pair;
    auto session = channel.session(4);
    session->attachSocket(pair.sessionEnd());
    session->setState(CProxySession::stateConnSuccess);
    const auto first = pattern(4000, 6);
    ::send(pair.player(), first.data(), first.size(), 0);
    bool full = false;
    EXPECT_TRUE(session->readTcp(full));
    EXPECT_TRUE(full);
    EXPECT_EQ(1280u, channel.stream.size());

    const auto second = pattern(500, 7);
    ::send(pair.player(), second.data(), second.size(), 0);
    for (int pass = 0; pass < 10 && channel.stream.size() < first.size() + second.size(); ++pass) {
        full = false;
        EXPECT_TRUE(session->readTcp(full));
    }
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, channel.stream) << "no gap and no reordering";

    // A stream that refuses for good ends the session instead.
    channel.refuse = true;
    ::send(pair.player(), second.data(), second.size(), 0);
    EXPECT_FALSE(session->readTcp(full));
    EXPECT_EQ(CProxySession::stateDisconnect, session->getState());
}

// A port that answers and closes with input unread resets the connection;
// the session's next write fails. What the port sent before its reset is
// still read and goes into the stream, then the session ends as cut.
TEST(ProxySession, FailedWriteStopsTheWritingNotTheReading)
{
    FakeChannel channel;
    uint16_t port = 0;
    const int listener = Testing::listenLoopback(port);
    auto session = channel.session(12);
    ASSERT_TRUE(session->connect("127.0.0.1", port, 1 << 20, 65536));
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    waitWhileConnecting(*session);
    ASSERT_EQ(CProxySession::stateConnSuccess, session->getState());
    bool consumed = true;
    session->onData(dataMessage(12, pattern(1000, 1)), consumed);
    session->flushPending();
    // The port answers, and closes with the upload unread: a reset.
    const auto answer = pattern(100000, 2);
    ASSERT_TRUE(Testing::waitReady(server, POLLIN, 5000));
    ASSERT_TRUE(Testing::sendAll(server, answer.data(), answer.size()));
    ::close(server);
    // The reset has come: the next write fails.
    ASSERT_TRUE(Testing::waitReady(session->getSocketFd(), POLLERR, 5000));
    session->onData(dataMessage(12, pattern(1000, 3)), consumed);
    session->flushPending();
    for (int i = 0; i < 500 && session->getState() == CProxySession::stateConnSuccess; ++i) {
        bool full = false;
        session->readTcp(full);
    }
    EXPECT_EQ(CProxySession::End::ownFailed, session->ending());
    EXPECT_EQ(answer.size(), channel.stream.size());
    EXPECT_TRUE(channel.stream == answer);
    const size_t mark = channel.control.size();
    session.reset();
    EXPECT_EQ(std::vector<int>{TouMessage::ackCut}, channel.acksSince(mark));
}

TEST(ProxySession, RefusedConnectAnswersDiscNeverConn)
{
    uint16_t port = 0;
    ::close(Testing::listenLoopback(port));
    FakeChannel channel;
    auto session = channel.session(11);
    ASSERT_TRUE(session->connect("127.0.0.1", port, 65536, 65536));
    waitWhileConnecting(*session);
    EXPECT_EQ(CProxySession::stateConnFail, session->getState());
    EXPECT_TRUE(channel.lastAckIs(TouMessage::ackDisconnected));
}

TEST(ProxySession, DestroyedSessionSendsDiscAndClosesItsConnectionUnlessHandedOn)
{
    FakeChannel channel;
    PlayerPair kept;
    {
        auto first = channel.session(20);
        first->attachSocket(kept.sessionEnd());
        const int fd = first->detachSocket();
        auto second = channel.session(21);
        second->attachSocket(fd);
        first.reset();
        EXPECT_TRUE(channel.lastAckIs(TouMessage::ackDisconnected));
        EXPECT_EQ(20u, TouMessage(channel.control.back()).sessionId());
        EXPECT_NE(-1, ::fcntl(fd, F_GETFD)) << "the successor holds it";
    }
    uint8_t byte;
    EXPECT_EQ(0, ::recv(kept.player(), &byte, 1, 0)) << "closed once, by the session that held it last";
}

// How a peer that knows only "CONN", "SINV" and "DISC" reads an ACK: any
// other code is a broken peer's, and ends the session as "DISC" does.
int readByAPeerOfThreeCodes(const CPacket& ack)
{
    static const char* const codes[] = {"CONN", "SINV", "DISC"};
    for (int index = 0; index < 3; ++index) {
        if (std::memcmp(ack.getBuffer() + 12, codes[index], 4) == 0) {
            return index;
        }
    }
    return TouMessage::ackDisconnected;
}

// What a session tells its peer when it goes, and what its connection reads:
// "DISC" when it ended in order (the peer's end, the connection's own end of
// stream with everything read from it in the stream) or never reached the
// peer; "RSET" for every other end of an established session, so the peer's
// connection reads the cut as a reset and not as the end of the stream. One
// word, at any age of the session: one older than the connect limit is no
// different. A peer that knows only the three old codes reads every word
// sent after "CONN" as "DISC": none makes it recreate the session.
TEST(ProxySession, EndsTellThePeerWhetherTheStreamWasCut)
{
    using Testing::StreamEnd;
    constexpr int kCut = TouMessage::ackCut;
    constexpr int kDisc = TouMessage::ackDisconnected;
    const auto read = [](CProxySession& session) {
        bool full = false;
        session.readTcp(full);
    };
    const auto otherResets = [&](CProxySession& session, int& other) {
        Testing::abortConnection(other);
        other = -1;
        ASSERT_TRUE(Testing::waitReady(session.getSocketFd(), POLLIN, 5000));
        read(session);
        ASSERT_EQ(CProxySession::stateDisconnect, session.getState());
    };
    const auto nothing = [](CProxySession&, int&) {};
    struct Case
    {
        const char* name;
        bool deviceSide;
        bool connected;
        // Plays the end on the session; other is the player's or the port's
        // end of the connection.
        std::function<void(CProxySession&, int& other)> end;
        int word;
        // What the other end reads (unless the case closed it).
        StreamEnd otherReads;
    };
    const Case cases[] = {
        {"player resets", false, true, otherResets, kCut, StreamEnd::reset},
        {"the channel lets a running player's session go", false, true, nothing, kCut, StreamEnd::reset},
        {"the channel lets a session that waits for its CONN go", false, false, nothing, kDisc,
         StreamEnd::reset},
        {"the device's DISC before its CONN (its port refused it)", false, false,
         [&](CProxySession& session, int&) { ack(session, kDisc); }, kDisc, StreamEnd::reset},
        {"the device's RSET before its CONN", false, false,
         [&](CProxySession& session, int&) { ack(session, kCut); }, kDisc, StreamEnd::reset},
        {"player ended its side, all it sent in the stream", false, true,
         [&](CProxySession& session, int& other) {
             ASSERT_EQ(5, ::send(other, "hello", 5, 0));
             ::shutdown(other, SHUT_WR);
             ASSERT_TRUE(Testing::waitReady(session.getSocketFd(), POLLIN, 5000));
             read(session);
             read(session);
         },
         kDisc, StreamEnd::reset},
        {"the device's DISC", false, true, [&](CProxySession& session, int&) { ack(session, kDisc); }, kDisc,
         StreamEnd::orderly},
        {"the device's RSET", false, true, [&](CProxySession& session, int&) { ack(session, kCut); }, kDisc,
         StreamEnd::reset},
        {"the device's RSET, then a DISC", false, true,
         [&](CProxySession& session, int&) {
             ack(session, kCut);
             ack(session, kDisc);
         },
         kDisc, StreamEnd::reset},
        {"the port ends its stream", true, true,
         [&](CProxySession& session, int& other) {
             ::shutdown(other, SHUT_WR);
             ASSERT_TRUE(Testing::waitReady(session.getSocketFd(), POLLIN, 5000));
             read(session);
             ASSERT_EQ(CProxySession::stateDisconnect, session.getState());
         },
         kDisc, StreamEnd::orderly},
        {"the port resets", true, true, otherResets, kCut, StreamEnd::reset},
        {"the channel lets a running device session go", true, true, nothing, kCut, StreamEnd::reset},
        {"the client's DISC", true, true, [&](CProxySession& session, int&) { ack(session, kDisc); }, kDisc,
         StreamEnd::orderly},
        {"the client's RSET", true, true, [&](CProxySession& session, int&) { ack(session, kCut); }, kDisc,
         StreamEnd::reset},
    };
    // Just younger than the 5000 ms connect limit, at it, and just older.
    for (const uint64_t age : {uint64_t(4999), uint64_t(5000), uint64_t(5001)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(age) + " ms old");
            FakeChannel channel;
            Testing::SkewedClock clock(false);
            uint16_t port = 0;
            const int listener = Testing::listenLoopback(port);
            auto session = channel.session(30);
            session->setClock(clock.clock());
            int other = -1;
            if (c.deviceSide) {
                ASSERT_TRUE(session->connect("127.0.0.1", port, 65536, 65536));
                other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                waitWhileConnecting(*session);
                ASSERT_EQ(CProxySession::stateConnSuccess, session->getState());
                ASSERT_TRUE(channel.lastAckIs(TouMessage::ackConnected));
            } else {
                other = Testing::connectLoopback(port);
                session->attachSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                if (c.connected) {
                    ack(*session, TouMessage::ackConnected);
                    session->heartbeat();
                    ASSERT_EQ(CProxySession::stateConnSuccess, session->getState());
                }
            }
            ::close(listener);
            const size_t mark = channel.control.size();
            c.end(*session, other);
            clock.putForward(age);
            // The channel's sweep: a heartbeat, then the session goes if it
            // ended (a young one still waiting for its CONN is let go).
            session->heartbeat();
            session.reset();
            // A session that never connected may say "DISC" twice (at its
            // limit, then as it goes); one that connected says one word.
            const std::vector<int> words = channel.acksSince(mark);
            EXPECT_EQ(std::vector<int>(c.connected ? 1 : std::max<size_t>(words.size(), 1), c.word), words);
            for (size_t i = mark; i < channel.control.size(); ++i) {
                EXPECT_EQ(kDisc, readByAPeerOfThreeCodes(channel.control[i]));
            }
            if (other >= 0) {
                // Stepped until the connection is let go or its other end
                // has something to read: an orderly end lingers on.
                Korvel::Testing::waitFor([&] {
                    channel.lingering.step(Infra::monotonicMilliseconds());
                    return channel.lingering.count() == 0 || Testing::waitReady(other, POLLIN, 0);
                });
                EXPECT_EQ(c.otherReads, Testing::readToEnd(other, nullptr, 5000));
                ::close(other);
            }
        }
    }
}

// A client session whose SYN nobody answers waits, silent, while it is
// younger than the 5000 ms connect limit; once older it ends unconnected
// ("DISC"), and the channel's sweep, which takes it then, resets the player:
// a device that never answers must not hold the player for the channel's
// life.
TEST(ProxySession, SessionWhoseSynIsNeverAnsweredEndsAtTheConnectLimit)
{
    for (const uint64_t age : {uint64_t(4999), uint64_t(5000), uint64_t(5001)}) {
        SCOPED_TRACE(age);
        FakeChannel channel;
        TcpPlayer pair;
        Testing::SkewedClock clock(false);
        auto session = channel.session(50);
        session->setClock(clock.clock());
        session->attachSocket(pair.sessionEnd);
        clock.putForward(age);
        session->heartbeat();
        if (age <= CProxySession::kConnectLimitMs) {
            EXPECT_EQ(CProxySession::stateInit, session->getState());
            EXPECT_EQ(CProxySession::End::running, session->ending());
            EXPECT_TRUE(channel.control.empty()) << "nothing told before the limit";
            EXPECT_FALSE(Testing::waitReady(pair.player, POLLIN, 0)) << "the player reads nothing yet";
            continue;
        }
        ASSERT_EQ(CProxySession::stateConnTimeout, session->getState());
        EXPECT_EQ(CProxySession::End::unconnected, session->ending());
        EXPECT_EQ(std::vector<int>{TouMessage::ackDisconnected}, channel.acksSince(0));
        session.reset();
        EXPECT_EQ(Testing::StreamEnd::reset, Testing::readToEnd(pair.player, nullptr, 5000));
    }
}

// A write to the connection failed while its reading goes on (what the
// other end sent before its reset is still read): the peer's orderly end
// that comes then ends the session as cut. Bytes for the connection were
// lost, so neither side's stream may end as if whole.
TEST(ProxySession, PeersOrderlyEndAfterAFailedWriteEndsTheSessionAsCut)
{
    for (const bool playerSide : {true, false}) {
        SCOPED_TRACE(playerSide ? "player's session, the device's DISC" : "device's session, the client's DISC");
        FakeChannel channel;
        uint16_t port = 0;
        const int listener = Testing::listenLoopback(port);
        auto session = channel.session(61);
        int other = -1;
        if (playerSide) {
            other = Testing::connectLoopback(port);
            session->attachSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            session->setState(CProxySession::stateConnSuccess);
        } else {
            ASSERT_TRUE(session->connect("127.0.0.1", port, 65536, 65536));
            other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_TRUE(waitWhileConnecting(*session));
            ASSERT_EQ(CProxySession::stateConnSuccess, session->getState());
        }
        ::close(listener);
        // The other end sends, then closes with the session's bytes unread:
        // a reset, behind what it sent.
        bool consumed = true;
        session->onData(dataMessage(61, pattern(1000, 1)), consumed);
        session->flushPending();
        ASSERT_TRUE(Testing::waitReady(other, POLLIN, 20000));
        const auto sent = pattern(5000, 2);
        ASSERT_TRUE(Testing::sendAll(other, sent.data(), sent.size()));
        ::close(other);
        ASSERT_TRUE(Testing::waitReady(session->getSocketFd(), POLLERR, 20000));
        session->onData(dataMessage(61, pattern(1000, 3)), consumed);
        session->flushPending();
        ASSERT_EQ(CProxySession::stateConnSuccess, session->getState()) << "the reading goes on";
        ASSERT_EQ(CProxySession::End::running, session->ending());

        const size_t mark = channel.control.size();
        ack(*session, TouMessage::ackDisconnected);
        EXPECT_EQ(CProxySession::stateDisconnect, session->getState());
        EXPECT_EQ(CProxySession::End::ownFailed, session->ending());
        session.reset();
        EXPECT_EQ(std::vector<int>{TouMessage::ackCut}, channel.acksSince(mark));
    }
}

// "SINV" means the id is in use only as the answer to the SYN: a client
// session that waits for its "CONN" is recreated, one that had it takes
// "SINV" as the device's cut. What the device sent before the cut still
// reaches the player, then a reset; the "DISC" behind it (all a device of
// the old kind sends after its "SINV") changes nothing.
TEST(ProxySession, SinvIsAnIdInUseBeforeConnAndACutAfterIt)
{
    {
        FakeChannel channel;
        TcpPlayer pair;
        auto session = channel.session(40);
        session->attachSocket(pair.sessionEnd);
        ack(*session, TouMessage::ackSessionInvalid);
        EXPECT_EQ(CProxySession::stateConnRepeatId, session->getState()) << "recreated under a new id";
    }
    FakeChannel channel;
    TcpPlayer pair;
    auto session = channel.session(41);
    session->attachSocket(pair.sessionEnd);
    ack(*session, TouMessage::ackConnected);
    session->heartbeat();
    const auto answer = pattern(3000, 5);
    bool consumed = true;
    session->onData(dataMessage(41, answer), consumed);
    ack(*session, TouMessage::ackSessionInvalid);
    EXPECT_EQ(CProxySession::stateDisconnect, session->getState()) << "ends; never recreated";
    ack(*session, TouMessage::ackDisconnected);
    EXPECT_EQ(CProxySession::stateDisconnect, session->getState());
    session.reset();
    std::vector<uint8_t> got;
    EXPECT_EQ(Testing::StreamEnd::reset, Testing::readToEnd(pair.player, &got, 5000));
    EXPECT_TRUE(got == answer);
}

} // namespace
} // namespace Korvel::Tou
