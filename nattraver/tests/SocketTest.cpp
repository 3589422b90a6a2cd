#include "NetTestSupport.h"

#include "korvel/nattraver/Socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace Korvel::NATTraver {
namespace {

using Testing::waitUntil;

// A UDP socket bound to a loopback port of the process-wide walk.
std::unique_ptr<Socket> boundUdp(const char* ip = "127.0.0.1")
{
    auto socket = std::make_unique<Socket>(true);
    Address any(ip, 0);
    if (socket->bind(any) != 0) {
        return nullptr;
    }
    return socket;
}

Address nameOf(Socket& socket)
{
    Address address;
    socket.getSockName(address);
    return address;
}

// A connected TCP pair over loopback: client, and the accepted server end.
struct TcpPair
{
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;

    bool open()
    {
        Socket listener(false);
        Address any("127.0.0.1", 0);
        if (listener.bind(any) != 0 || listener.listen() != 0) {
            return false;
        }
        client = std::make_unique<Socket>(false);
        if (client->connect(nameOf(listener), 2000) != 0) {
            return false;
        }
        Address peer;
        const int fd = listener.accept(peer, 2000);
        if (fd < 0) {
            return false;
        }
        server = std::make_unique<Socket>(fd, true);
        server->setConnected(true);
        return peer == nameOf(*client);
    }
};

int recvAll(Socket& socket, char* buffer, int wanted)
{
    int got = 0;
    waitUntil([&] {
        const int rc = socket.recv(buffer + got, wanted - got, 50);
        if (rc > 0) {
            got += rc;
        }
        return got >= wanted || rc < 0;
    });
    return got;
}

TEST(SocketPortWalk, FormulaCoversTheRangeAndWraps)
{
    EXPECT_EQ(16760, Socket::portForAttempt(1, 0));
    EXPECT_EQ(16761, Socket::portForAttempt(1, 1));
    EXPECT_EQ(65535, Socket::portForAttempt(48776, 0));
    EXPECT_EQ(16759, Socket::portForAttempt(48776, 1));
    EXPECT_EQ(33517, Socket::portForAttempt(65535, 0));
}

TEST(SocketPortWalk, ConsecutiveBindsWalkUpwardsPastTakenPorts)
{
    // Start in a region of our own so parallel test processes do not meet.
    const uint16_t start = static_cast<uint16_t>(20000 + (getpid() % 20000));
    Socket::setPortCounter(start);

    // Take the first port of the walk ourselves (or find it taken already).
    const int first = Socket::portForAttempt(static_cast<uint16_t>(start + 1), 0);
    Socket blocker(true);
    Address blocked("127.0.0.1", static_cast<uint16_t>(first));
    blocker.bind(blocked);

    auto a = boundUdp();
    ASSERT_TRUE(a);
    const int portA = nameOf(*a).getPort();
    EXPECT_GT(portA, first);
    EXPECT_LT(portA, first + 50);
    EXPECT_EQ(portA, Socket::portForAttempt(Socket::getPortCounter(), 0));

    auto b = boundUdp();
    ASSERT_TRUE(b);
    EXPECT_GT(nameOf(*b).getPort(), portA);
    EXPECT_LT(nameOf(*b).getPort(), portA + 50);
}

TEST(SocketPortWalk, FixedPortMakesOneAttempt)
{
    auto a = boundUdp();
    ASSERT_TRUE(a);
    const Address taken = nameOf(*a);
    Socket b(true);
    Address same("127.0.0.1", taken.getPort());
    EXPECT_EQ(-1, b.bind(same));
    EXPECT_EQ(taken.getPort(), same.getPort());
    EXPECT_EQ(10048, Socket::lastError());
}

TEST(SocketUdp, RoundTripWithSenderAddress)
{
    auto a = boundUdp();
    auto b = boundUdp();
    ASSERT_TRUE(a && b);
    char buffer[64];
    Address from;
    EXPECT_EQ(0, b->recvFrom(buffer, sizeof(buffer), from, 0)) << "nothing queued is 0, not an error";

    EXPECT_EQ(5, a->sendTo("hello", 5, nameOf(*b)));
    ASSERT_EQ(5, b->recvFrom(buffer, sizeof(buffer), from, 2000));
    EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
    EXPECT_EQ(nameOf(*a), from);
    EXPECT_STREQ("127.0.0.1", from.getIp());

    EXPECT_EQ(3, b->sendTo("abc", 3, from));
    ASSERT_EQ(3, a->recvFrom(buffer, sizeof(buffer), from, 2000));

    // A zero-length datagram reads as 0 bytes, which the convention reports
    // as -1, as it does a closed stream.
    EXPECT_EQ(0, a->sendTo("", 0, nameOf(*b)));
    EXPECT_EQ(-1, b->recvFrom(buffer, sizeof(buffer), from, 2000));
}

TEST(SocketUdp, NegativeLengthsAreRefusedWithoutTouchingMemory)
{
    auto a = boundUdp();
    auto b = boundUdp();
    ASSERT_TRUE(a && b);
    const std::string datagram(200, 'x');
    ASSERT_EQ(200, a->sendTo(datagram.data(), 200, nameOf(*b)));
    ASSERT_EQ(0, a->connect(nameOf(*b), 0));
    ASSERT_EQ(200, b->sendTo(datagram.data(), 200, nameOf(*a)));

    // A 16-byte buffer inside guard bytes: a negative size must not let the
    // 200-byte datagram through.
    char block[48];
    std::memset(block, '#', sizeof(block));
    char* buffer = block + 16;
    Address from;
    EXPECT_EQ(-1, b->recvFrom(buffer, -1, from, 2000));
    EXPECT_EQ(-1, a->recv(buffer, -1, 2000));
    EXPECT_EQ(std::string(sizeof(block), '#'), std::string(block, sizeof(block)));
    EXPECT_EQ(-1, a->sendTo(datagram.data(), -5, nameOf(*b)));

    char whole[256];
    EXPECT_EQ(200, b->recvFrom(whole, sizeof(whole), from, 2000)) << "the refused reads left it queued";
    EXPECT_EQ(200, a->recv(whole, sizeof(whole), 2000));
}

TEST(SocketUdp, ConnectedDatagramSocketReceivesAndGathers)
{
    auto a = boundUdp();
    auto b = boundUdp();
    ASSERT_TRUE(a && b);
    char buffer[64];
    EXPECT_EQ(-1, a->recv(buffer, sizeof(buffer), 0)) << "recv needs a connected socket";
    ASSERT_EQ(0, a->connect(nameOf(*b), 0));
    EXPECT_TRUE(a->isConnected());
    EXPECT_EQ(0, a->connect(nameOf(*b), 0));

    SocketIoVec entries[3] = {{"head", 4}, {"-", 1}, {"tail", 4}};
    EXPECT_EQ(9, a->sendv(entries, 3, 0));
    Address from;
    ASSERT_EQ(9, b->recvFrom(buffer, sizeof(buffer), from, 2000));
    EXPECT_EQ(0, std::memcmp(buffer, "head-tail", 9));

    EXPECT_EQ(2, b->sendTo("ok", 2, nameOf(*a)));
    EXPECT_EQ(2, a->recv(buffer, sizeof(buffer), 2000));
}

TEST(SocketUdp, BroadcastNeedsTheOptionAndStaysOnLoopback)
{
    Socket receiver(true);
    Address any("0.0.0.0", 0);
    ASSERT_EQ(0, receiver.bind(any));
    const uint16_t port = nameOf(receiver).getPort();
    const Address broadcast("127.255.255.255", port);

    Socket sender(true);
    EXPECT_EQ(-1, sender.sendTo("x", 1, broadcast)) << "broadcast without the option is refused";
    ASSERT_EQ(0, sender.setOption(Socket::optionBroadcast, 1));
    int on = 0;
    EXPECT_EQ(0, sender.getOption(Socket::optionBroadcast, &on));
    EXPECT_NE(0, on);
    EXPECT_EQ(4, sender.sendTo("lan?", 4, broadcast));
    char buffer[16];
    Address from;
    EXPECT_EQ(4, receiver.recvFrom(buffer, sizeof(buffer), from, 2000));
}

TEST(SocketUdp, RefusesDestinationsThatAreNotThere)
{
    const Testing::ScopedResolver noNames(&Testing::resolveNoName);
    Socket socket(true);
    EXPECT_EQ(-1, socket.sendTo("x", 1, Address("no-such-host.invalid", 3478)));
    EXPECT_EQ(-1, socket.sendTo("x", 1, Address("0.0.0.0", 3478)));
    EXPECT_EQ(-1, socket.connect(Address("0.0.0.0", 3478), 100));
    Address unresolved("no-such-host.invalid", 0);
    EXPECT_EQ(-1, socket.bind(unresolved));
}

TEST(SocketUdp, Ipv6LoopbackRoundTrip)
{
    enableIpv6(true);
    Socket a(true);
    Socket b(true);
    Address la("127.0.0.1", 0);
    Address lb("127.0.0.1", 0);
    const bool bound = a.bind(la) == 0 && b.bind(lb) == 0;
    enableIpv6(false);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(a.isIpv6());
    EXPECT_STREQ("::1", lb.getIp());
    EXPECT_NE(0, lb.getPort());
    EXPECT_EQ(2, a.sendTo("v6", 2, lb));
    char buffer[8];
    Address from;
    EXPECT_EQ(2, b.recvFrom(buffer, sizeof(buffer), from, 2000));
    EXPECT_STREQ("::1", from.getIp());
    EXPECT_EQ(la.getPort(), from.getPort());
}

TEST(SocketTcp, RoundTripBothWays)
{
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    EXPECT_TRUE(pair.client->isConnected());
    // The far end reads while the near end sends: what the kernel buffers
    // hold is no part of the test.
    const std::string request(100000, 'q');
    std::string got(request.size(), '\0');
    int received = 0;
    std::thread reader([&] { received = recvAll(*pair.server, got.data(), static_cast<int>(got.size())); });
    EXPECT_EQ(static_cast<int>(request.size()),
              pair.client->send(request.data(), static_cast<int>(request.size()), 5000));
    reader.join();
    EXPECT_EQ(static_cast<int>(request.size()), received);
    EXPECT_EQ(request, got);

    char three[30];
    SocketIoVec entries[3] = {{"0123456789", 10}, {"abcdefghij", 10}, {"ABCDEFGHIJ", 10}};
    EXPECT_EQ(30, pair.server->sendv(entries, 3, 1000));
    EXPECT_EQ(0, entries[2].len);
    EXPECT_EQ(30, recvAll(*pair.client, three, 30));
    EXPECT_EQ(0, std::memcmp(three, "0123456789abcdefghijABCDEFGHIJ", 30));

    Address peer;
    EXPECT_EQ(0, pair.server->getPeerName(peer));
    EXPECT_EQ(nameOf(*pair.client), peer);
}

TEST(SocketTcp, GatherSendConsumesEntriesFromTheFront)
{
    const char* a = "aaaaaaaaaa";
    const char* b = "bbbbbbbbbb";
    const char* c = "cccccccccc";
    SocketIoVec entries[3] = {{a, 10}, {b, 10}, {c, 10}};
    Socket::consumeIoVec(entries, 3, 15);
    EXPECT_EQ(0, entries[0].len);
    EXPECT_EQ(b + 5, entries[1].data);
    EXPECT_EQ(5, entries[1].len);
    EXPECT_EQ(c, entries[2].data);
    EXPECT_EQ(10, entries[2].len);
    Socket::consumeIoVec(entries, 3, 15);
    EXPECT_EQ(0, entries[1].len);
    EXPECT_EQ(0, entries[2].len);
}

TEST(SocketTcp, RefusedConnectIsReportedAsRefused)
{
    // A bound port with nobody listening refuses connections.
    Socket reserved(false);
    Address any("127.0.0.1", 0);
    ASSERT_EQ(0, reserved.bind(any));
    const Address target = nameOf(reserved);

    Socket client(false);
    EXPECT_EQ(-1, client.connect(target, 2000));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(10061, Socket::lastError());

    // Without waiting: the refusal is writable as well, and only the pending
    // error tells it from a connection.
    Socket quick(false);
    EXPECT_EQ(-1, quick.connect(target, 0));
    timeval wait{2, 0};
    ASSERT_GT(quick.select(Socket::selectWrite, &wait), 0);
    EXPECT_EQ(10061, quick.pendingError());
    EXPECT_EQ(-1, Socket(false).pendingError());
}

TEST(SocketTcp, SendingToAClosedPeerFailsWithoutEndingTheProcess)
{
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    pair.server.reset();
    const std::string chunk(4096, 'z');
    int result = 0;
    EXPECT_TRUE(waitUntil([&] {
        result = pair.client->send(chunk.data(), static_cast<int>(chunk.size()), 0);
        return result < 0;
    }));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(10054, Socket::lastError());
    char buffer[8];
    EXPECT_EQ(-1, pair.client->recv(buffer, sizeof(buffer), 100));
}

TEST(SocketTcp, AcceptWithNothingPendingFails)
{
    Socket listener(false);
    Address any("127.0.0.1", 0);
    ASSERT_EQ(0, listener.bind(any));
    ASSERT_EQ(0, listener.listen());
    Address peer;
    EXPECT_EQ(-1, listener.accept(peer, 0));
    EXPECT_EQ(-1, listener.accept(peer, 20));
    EXPECT_EQ(-1, Socket(false).listen());
}

TEST(SocketOptions, TableOfOptions)
{
    Socket none(true);
    int value = 0;
    EXPECT_EQ(-1, none.setOption(Socket::optionReuseAddress, 1)) << "no descriptor yet";
    EXPECT_EQ(-1, none.getOption(Socket::optionReuseAddress, &value));

    auto socket = boundUdp();
    ASSERT_TRUE(socket);
    EXPECT_EQ(-1, socket->getOption(Socket::optionNonBlocking, &value));
    EXPECT_EQ(0, socket->setOption(Socket::optionNoEffect, 5));
    EXPECT_EQ(-1, socket->getOption(Socket::optionNoEffect, &value));
    EXPECT_EQ(-1, socket->setOption(Socket::optionNone9, 1));
    EXPECT_EQ(-1, socket->getOption(Socket::optionNone10, &value));
    EXPECT_EQ(-1, socket->setOption(Socket::optionSocketType, 1));
    EXPECT_EQ(-1, socket->setOption(13, 1));
    EXPECT_EQ(0, socket->getOption(Socket::optionSocketType, &value));
    EXPECT_EQ(Socket::typeDatagram, value);

    EXPECT_EQ(0, socket->setOption(Socket::optionReceiveTimeout, 1500));
    EXPECT_EQ(0, socket->getOption(Socket::optionReceiveTimeout, &value));
    EXPECT_EQ(1500, value);
    EXPECT_EQ(0, socket->setOption(Socket::optionReuseAddress, 1));
    EXPECT_EQ(0, socket->getOption(Socket::optionReuseAddress, &value));
    EXPECT_NE(0, value);
    // The kernel may round buffer sizes; only that they are at least asked for.
    EXPECT_EQ(0, socket->getOption(Socket::optionReceiveBuffer, &value));
    EXPECT_GE(value, Socket::kReceiveBufferSize);
    EXPECT_EQ(0, socket->joinMulticast("239.1.2.3"));
    EXPECT_EQ(0, socket->leaveMulticast("239.1.2.3"));
    EXPECT_EQ(-1, socket->joinMulticast("not-a-group"));
}

TEST(SocketOptions, CreatingASecondDescriptorIsRefused)
{
    Socket socket(true);
    const Address loopback("127.0.0.1", 0);
    ASSERT_EQ(0, socket.createSocket(loopback));
    const int first = socket.getFd();
    EXPECT_EQ(-1, socket.createSocket(loopback));
    EXPECT_EQ(first, socket.getFd()) << "the first descriptor is kept, not leaked";
}

TEST(SocketOptions, AdoptedDescriptorOwnership)
{
    auto owner = boundUdp();
    ASSERT_TRUE(owner);
    const int fd = owner->getFd();
    {
        Socket borrowed(fd, false);
        EXPECT_EQ(Socket::typeDatagram, borrowed.getType());
        EXPECT_FALSE(borrowed.isIpv6());
        EXPECT_FALSE(borrowed.isConnected());
        EXPECT_EQ(0, borrowed.close());
        EXPECT_EQ(-1, borrowed.getFd());
    }
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD)) << "a borrowed descriptor stays its owner's";
    const int copy = ::dup(fd);
    ASSERT_GE(copy, 0);
    {
        Socket owned(copy, true);
    }
    EXPECT_EQ(-1, ::fcntl(copy, F_GETFD));
    EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "sockets are close-on-exec";

    // Handing an owned descriptor on leaves it open for its next holder alone.
    const int handed = ::dup(fd);
    ASSERT_GE(handed, 0);
    auto first = std::make_unique<Socket>(handed, true);
    EXPECT_EQ(handed, first->detach());
    EXPECT_EQ(-1, first->getFd());
    first.reset();
    EXPECT_NE(-1, ::fcntl(handed, F_GETFD));
    {
        Socket next(handed, true);
    }
    EXPECT_EQ(-1, ::fcntl(handed, F_GETFD));
}

TEST(SocketLimits, HighDescriptorsAreWaitedOnSafely)
{
    ASSERT_TRUE(Testing::raiseDescriptorLimit(1400));
    Testing::DescriptorFiller filler(1100);
    ASSERT_TRUE(filler.reached(1100));
    auto a = boundUdp();
    auto b = boundUdp();
    ASSERT_TRUE(a && b);
    ASSERT_GT(b->getFd(), 1024);
    char buffer[8];
    Address from;
    EXPECT_EQ(-1, b->recvFrom(buffer, sizeof(buffer), from, 20)) << "a timed-out wait";
    EXPECT_EQ(1, a->sendTo("1", 1, nameOf(*b)));
    EXPECT_EQ(1, b->recvFrom(buffer, sizeof(buffer), from, 2000));

    TcpPair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_GT(pair.server->getFd(), 1024);
    EXPECT_EQ(2, pair.client->send("hi", 2, 1000));
    EXPECT_EQ(2, recvAll(*pair.server, buffer, 2));
}

TEST(SocketLimits, RunningOutOfDescriptorsIsAnErrorNotAnExit)
{
    // Built while descriptors are left: the sanitizers' own checks need one.
    Socket socket(true);
    const Address target("127.0.0.1", 9);
    EXPECT_EQ(-1, socket.getFd());
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit tight = old;
    tight.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        held.push_back(fd);
    }
    const int result = socket.sendTo("x", 1, target);
    const int error = Socket::lastError();
    for (int fd : held) {
        ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(10024, error);
    EXPECT_EQ(-1, socket.getFd());
}

} // namespace
} // namespace Korvel::NATTraver
