#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/LingeringCloser.h"

namespace Korvel::Tou {
namespace {

using Korvel::Testing::waitFor;
using Testing::StreamEnd;

// A loopback connection whose near end the closer takes, with the last data
// written to it; the far end (the peer) offers a small window, so most of
// that data still waits in the near end's send queue.
struct Connection
{
    Connection()
    {
        uint16_t port = 0;
        const int listener = Testing::listenLoopback(port);
        peer = Testing::connectLoopback(port, 16384);
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        near = fd;
        socket.reset(new NATTraver::Socket(fd, true));
        socket->setConnected(true);
        socket->setOption(NATTraver::Socket::optionSendBuffer, 1 << 20);
        sent = Testing::randomBytes(256 << 10, 7);
        size_t written = 0;
        while (written < sent.size()) {
            const ssize_t n = ::send(fd, sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            written += size_t(n);
        }
        sent.resize(written);
    }
    ~Connection() { ::close(peer); }
    int queued() const { return queuedBytes(near, SIOCOUTQ); }
    // What the peer sent that waits to be read.
    int unread() const { return queuedBytes(near, SIOCINQ); }
    // The peer keeps at least bytes waiting to be read, all of it arrived.
    bool keepUnread(int bytes) const
    {
        if (unread() < bytes) {
            const std::vector<uint8_t> more(size_t(bytes), 'f');
            if (!Testing::sendAll(peer, more.data(), more.size())) {
                return false;
            }
        }
        return waitFor([&] { return queuedBytes(peer, SIOCOUTQ) == 0; });
    }
    static int queuedBytes(int fd, unsigned long which)
    {
        int bytes = -1;
        ::ioctl(fd, which, &bytes);
        return bytes;
    }

    int peer = -1;
    int near = -1; // the closer's once adopted
    CLingeringCloser::SocketPtr socket;
    std::vector<uint8_t> sent;
};

// What the peer does after the near end's last data.
struct PeerPlay
{
    bool talks;        // sends a byte before each read
    size_t sendsFirst; // sent before it reads at all
    bool stepped;      // the closer's owner steps it meanwhile
};

// Reads the peer's stream to its end as play says, stepping the closer at a
// fixed time (the limit never passes). A talking peer may meet a reset on
// its send, which takes it from the next read: sendReset then tells.
StreamEnd readWhileStepping(int peer, CLingeringCloser& closer, uint64_t now, const PeerPlay& play,
                            std::vector<uint8_t>& got, bool* sendReset = nullptr)
{
    const bool talks = play.talks;
    const size_t sendsFirst = play.sendsFirst;
    const std::vector<uint8_t> request(sendsFirst, 'q');
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(peer, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        closer.step(now);
        if (n > 0) {
            sent += size_t(n);
        } else if (!Testing::waitReady(peer, POLLOUT, 2000)) {
            // Nobody takes what it sends: it never gets to read.
            return StreamEnd::silent;
        }
    }
    std::vector<uint8_t> buffer(4096);
    for (int idle = 0; idle < 1000;) {
        if (talks && ::send(peer, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == ECONNRESET &&
            sendReset) {
            *sendReset = true;
        }
        if (play.stepped) {
            closer.step(now);
        }
        if (!Testing::waitReady(peer, POLLIN, 10)) {
            ++idle;
            continue;
        }
        const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            return StreamEnd::orderly;
        }
        if (n < 0) {
            return errno == ECONNRESET ? StreamEnd::reset : StreamEnd::failed;
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    return StreamEnd::silent;
}

// Whatever the peer does meanwhile, it reads every byte written before the
// close and then the orderly end, and the closer lets the connection go.
TEST(LingeringCloser, PeerGetsEverythingThenTheOrderlyEnd)
{
    struct Case
    {
        const char* name;
        bool sentBefore; // bytes the near end never read
        bool halfCloses;
        PeerPlay play;
    };
    const Case cases[] = {
        // Not stepped: the end of stream follows the data at once, not at
        // the close.
        {"quiet reader", false, false, {false, 0, false}},
        {"peer that sent bytes nobody read", true, false, {false, 0, true}},
        {"peer that sends a byte before each read", true, false, {true, 0, true}},
        {"peer that ended its sending side", true, true, {false, 0, true}},
        // More than every buffer on the way holds: it gets to read only if
        // what it sends is taken.
        {"peer that sends 64 MiB before it reads", true, false, {false, 64 << 20, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_GT(connection.queued(), 0) << "the test needs data still waiting for the peer";
        if (c.sentBefore) {
            ASSERT_EQ(5, ::send(connection.peer, "hello", 5, 0));
        }
        if (c.halfCloses) {
            ::shutdown(connection.peer, SHUT_WR);
            ASSERT_TRUE(Testing::waitReady(connection.near, POLLIN, 5000));
        }
        CLingeringCloser closer;
        const uint64_t now = 1000;
        closer.adopt(connection.socket, now);
        connection.socket.reset();
        std::vector<uint8_t> got;
        EXPECT_EQ(StreamEnd::orderly, readWhileStepping(connection.peer, closer, now, c.play, got));
        EXPECT_EQ(connection.sent.size(), got.size());
        EXPECT_TRUE(got == connection.sent);
        EXPECT_TRUE(waitFor([&] {
            closer.step(now);
            return closer.count() == 0;
        }));
    }
}

// A peer that takes nothing for the limit is let go. A lingering connection
// is closed in order: the system still sends what waits, with the end of
// stream behind it, so a player that was only paused gets everything. A cut
// one is reset, dropping what its peer did not take. Taking some starts the
// wait over.
TEST(LingeringCloser, PeerThatTakesNothingForTheLimitIsLetGoAndStillGetsEverything)
{
    struct Case
    {
        const char* name;
        bool cut;
    };
    const Case cases[] = {{"lingering", false}, {"cut", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        CLingeringCloser closer;
        closer.setLimit(1000);
        const uint64_t start = 5000;
        if (c.cut) {
            closer.adoptCut(connection.socket, start);
        } else {
            closer.adopt(connection.socket, start);
        }
        connection.socket.reset();
        ASSERT_EQ(1, closer.count());
        closer.step(start + 1000);
        EXPECT_EQ(1, closer.count()) << "the limit has not passed yet";

        const int before = connection.queued();
        std::vector<uint8_t> got(16384);
        ASSERT_EQ(got.size(), Testing::recvAll(connection.peer, got.data(), got.size(), 5000));
        ASSERT_TRUE(waitFor([&] { return connection.queued() < before; }));
        closer.step(start + 1500);
        closer.step(start + 2500);
        EXPECT_EQ(1, closer.count()) << "the peer took some at 1500: the wait started over";
        closer.step(start + 2501);
        EXPECT_EQ(0, closer.count());

        std::vector<uint8_t> rest;
        const StreamEnd end = Testing::readToEnd(connection.peer, &rest, 5000);
        got.insert(got.end(), rest.begin(), rest.end());
        if (c.cut) {
            EXPECT_EQ(StreamEnd::reset, end);
            EXPECT_LT(got.size(), connection.sent.size());
        } else {
            EXPECT_EQ(StreamEnd::orderly, end);
            EXPECT_TRUE(got == connection.sent);
        }
    }
}

// When the closer goes (its channel is torn down), what its connections'
// peers sent is read and they are closed in order: the system sends the rest,
// whether the peer still reads or has ended its side.
TEST(LingeringCloser, TeardownLeavesTheRestToTheSystem)
{
    struct Case
    {
        const char* name;
        bool peerTalks;
        bool peerEnds;
    };
    const Case cases[] = {
        {"peer still reading", false, false},
        {"peer that sent bytes since the last step", true, false},
        {"peer ended its sending side since the last step", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        {
            CLingeringCloser closer;
            closer.adopt(connection.socket, 1000);
            connection.socket.reset();
            ASSERT_EQ(1, closer.count());
            if (c.peerTalks) {
                ASSERT_EQ(5, ::send(connection.peer, "hello", 5, 0));
                ASSERT_TRUE(Testing::waitReady(connection.near, POLLIN, 5000));
            }
            if (c.peerEnds) {
                ::shutdown(connection.peer, SHUT_WR);
                ASSERT_TRUE(Testing::waitReady(connection.near, POLLIN, 5000));
            }
        }
        std::vector<uint8_t> got;
        EXPECT_EQ(StreamEnd::orderly, Testing::readToEnd(connection.peer, &got, 5000));
        EXPECT_TRUE(got == connection.sent);
    }
}

// A connection whose stream was cut reads a reset, never an orderly end, but
// only once it holds everything written to it before the cut: whatever the
// peer does meanwhile (pauses, talks, ends its side, sends more than every
// buffer on the way holds), it reads every byte and then the reset.
TEST(LingeringCloser, CutPeerReadsEverythingThenTheReset)
{
    struct Case
    {
        const char* name;
        bool halfCloses;
        PeerPlay play;
    };
    const Case cases[] = {
        {"quiet reader", false, {false, 0, true}},
        {"peer that sends a byte before each read", false, {true, 0, true}},
        {"peer that ended its sending side", true, {false, 0, true}},
        {"peer that sends 64 MiB before it reads", false, {false, 64 << 20, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_GT(connection.queued(), 0) << "the test needs data still waiting for the peer";
        if (c.halfCloses) {
            ::shutdown(connection.peer, SHUT_WR);
            ASSERT_TRUE(Testing::waitReady(connection.near, POLLIN, 5000));
        }
        CLingeringCloser closer;
        const uint64_t now = 1000;
        closer.adoptCut(connection.socket, now);
        connection.socket.reset();
        closer.step(now);
        EXPECT_EQ(1, closer.count()) << "reset before the peer took what waits for it";
        std::vector<uint8_t> got;
        bool sendReset = false;
        const StreamEnd end = readWhileStepping(connection.peer, closer, now, c.play, got, &sendReset);
        EXPECT_EQ(StreamEnd::reset, sendReset ? StreamEnd::reset : end);
        EXPECT_EQ(connection.sent.size(), got.size());
        EXPECT_TRUE(got == connection.sent);
        EXPECT_EQ(0, closer.count());
    }
}

// Reads what has come without waiting for more: how the stream ended, or
// silent while it goes on.
StreamEnd readAvailable(int fd, std::vector<uint8_t>& got)
{
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0) {
            return StreamEnd::orderly;
        }
        return errno == EAGAIN       ? StreamEnd::silent
               : errno == ECONNRESET ? StreamEnd::reset
                                     : StreamEnd::failed;
    }
}

// A channel goes right after its cut: a cut connection whose peer has not
// taken everything yet is not reset with the channel's closer, but waits in
// the process-wide one, which the pump thread steps: what the peer sends
// meanwhile is read, and the peer still reads every byte, then the reset.
TEST(LingeringCloser, CutConnectionOutlivesItsClosersTeardown)
{
    Connection connection;
    // Small, so that what the peer sends below fits into no buffer on the way.
    const int sendBuffer = 65536;
    ::setsockopt(connection.peer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    {
        CLingeringCloser closer;
        closer.adoptCut(connection.socket, 1000);
        connection.socket.reset();
        ASSERT_EQ(1, closer.count());
    }
    // The peer takes nothing yet and sends: all of it goes only while the
    // connection is held, stepped and read.
    const size_t request = 4 << 20;
    const std::vector<uint8_t> chunk(65536, 'q');
    size_t sent = 0;
    while (sent < request && Testing::waitReady(connection.peer, POLLOUT, 20000)) {
        const ssize_t n = ::send(connection.peer, chunk.data(), std::min(chunk.size(), request - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        sent += size_t(std::max<ssize_t>(n, 0));
    }
    EXPECT_EQ(request, sent) << "what the peer sent after the teardown was not read";
    std::vector<uint8_t> got;
    EXPECT_EQ(StreamEnd::reset, Testing::readToEnd(connection.peer, &got));
    EXPECT_TRUE(got == connection.sent);
}

// The teardown takes a last look at a cut connection: a peer that took
// everything meanwhile is reset at once, one that has not waits in the
// process-wide closer. Either way it reads every byte and then the reset,
// never an orderly end, whether or not it ended its own sending side.
TEST(LingeringCloser, TeardownResetsACutConnectionOnceItsPeerHoldsEverything)
{
    struct Case
    {
        const char* name;
        bool peerTookEverything; // before the teardown, unstepped
        bool peerEnds;
    };
    const Case cases[] = {
        {"peer took everything", true, false},
        {"peer took everything and ended its sending side", true, true},
        {"peer took nothing yet", false, false},
        {"peer took nothing yet and ended its sending side", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cut connections of earlier tests in this process are let go once
        // their peers took everything or closed.
        ASSERT_TRUE(waitFor([] { return CLingeringCloser::handedOverCount() == 0; }));
        Connection connection;
        std::vector<uint8_t> got;
        {
            CLingeringCloser closer;
            closer.adoptCut(connection.socket, 1000);
            connection.socket.reset();
            ASSERT_EQ(1, closer.count()) << "reset before the peer took what waits for it";
            if (c.peerTookEverything) {
                got.resize(connection.sent.size());
                ASSERT_EQ(got.size(), Testing::recvAll(connection.peer, got.data(), got.size()));
                ASSERT_TRUE(waitFor([&] { return connection.queued() == 0; }));
            }
            if (c.peerEnds) {
                ::shutdown(connection.peer, SHUT_WR);
                ASSERT_TRUE(Testing::waitReady(connection.near, POLLIN, 5000));
            }
        }
        EXPECT_EQ(c.peerTookEverything ? 0 : 1, CLingeringCloser::handedOverCount());
        std::vector<uint8_t> rest;
        EXPECT_EQ(StreamEnd::reset, Testing::readToEnd(connection.peer, &rest));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(connection.sent.size(), got.size());
        EXPECT_TRUE(got == connection.sent);
    }
}

// Peers that flood cost a step no more than its budget, and never keep the
// connections behind them from being looked at: a cut connection taken after
// flooding ones is still reset once its peer took everything.
TEST(LingeringCloser, FloodingPeersCostAStepItsBudgetAndHoldUpNoConnectionBehindThem)
{
    constexpr int kBudget = 16 << 10;
    const uint64_t now = 1000;
    CLingeringCloser closer;
    closer.setStepBudget(kBudget);
    std::vector<std::unique_ptr<Connection>> flooding;
    for (int i = 0; i < 3; ++i) {
        flooding.emplace_back(new Connection);
        closer.adoptCut(flooding.back()->socket, now);
        flooding.back()->socket.reset();
    }
    Connection late;
    closer.adoptCut(late.socket, now);
    late.socket.reset();
    auto unread = [&] {
        int bytes = 0;
        for (const auto& connection : flooding) {
            bytes += connection->unread();
        }
        return bytes;
    };

    std::vector<uint8_t> got;
    StreamEnd end = StreamEnd::silent;
    for (int step = 0; step < 200 && end == StreamEnd::silent; ++step) {
        for (const auto& connection : flooding) {
            ASSERT_TRUE(connection->keepUnread(kBudget));
        }
        const int before = unread();
        closer.step(now);
        const int read = before - unread();
        EXPECT_GT(read, 0);
        // One read of the closer's scratch past the budget at most.
        EXPECT_LE(read, 2 * kBudget);
        Testing::waitReady(late.peer, POLLIN, 10);
        end = readAvailable(late.peer, got);
    }
    EXPECT_EQ(StreamEnd::reset, end);
    EXPECT_EQ(late.sent.size(), got.size());
    EXPECT_TRUE(got == late.sent);
    EXPECT_EQ(3, closer.count()) << "the flooding peers took nothing";
}

} // namespace
} // namespace Korvel::Tou
