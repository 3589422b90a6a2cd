#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "KVProxy.h"
#include "LogLines.h"
#include "LoopbackLinkSource.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/proxy/HandlerGate.h"
#include "korvel/tou/proxy/ProxyClient.h"
#include "korvel/tou/proxy/ProxyHandleTable.h"

namespace Korvel::Tou {
namespace {

using Korvel::Testing::waitFor;
using Testing::AnswerServer;
using Testing::connectLoopback;
using Testing::echoesExactly;
using Testing::EchoServer;
using Testing::LinkPlan;
using Testing::LoopbackLinks;
using Testing::randomBytes;
using Testing::readToEnd;
using Testing::recvAll;
using Testing::sendAll;
using Testing::StreamEnd;
using Testing::waitReady;

int channelState(::CProxyClient* handle, int port)
{
    int state = -1;
    EXPECT_EQ(0, KVProxyClientChannelstate(handle, uint16_t(port), &state));
    return state;
}

// The peer closed the connection (or reset it) within limitMs.
bool closedByPeer(int fd, int limitMs = 5000)
{
    if (!waitReady(fd, POLLIN, limitMs)) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

class ProxyClientApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The signalling server is never asked in these tests: links come from
        // the loopback source.
        handle = KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, handle);
    }
    void TearDown() override { KVProxyClientRelease(handle); }

    int addPort(const char* device = "D1")
    {
        int port = 0;
        EXPECT_EQ(0, KVProxyClientAddPort(handle, device, echo.port(), &port));
        return port;
    }

    EchoServer echo;
    LoopbackLinks links;
    ::CProxyClient* handle = nullptr;
};

TEST_F(ProxyClientApi, MappedPortCarriesMegabytesBothWaysOnTwoConnectionsByteExact)
{
    const int port = addPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor([&] { return channelState(handle, port) == 1; }));

    KVProxyRemoteInfo info;
    ASSERT_EQ(0, KVProxyClientQueryRemoetInfo(handle, uint16_t(port), &info));
    EXPECT_STREQ("D1", info.deviceId);
    EXPECT_STREQ("127.0.0.1", info.remoteAddress);
    EXPECT_GT(info.remotePort, 0);

    const int first = connectLoopback(uint16_t(port));
    const int second = connectLoopback(uint16_t(port));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    bool firstOk = false;
    std::thread other([&] { firstOk = echoesExactly(first, randomBytes(3 << 20, 1)); });
    EXPECT_TRUE(echoesExactly(second, randomBytes(2 << 20, 2)));
    other.join();
    EXPECT_TRUE(firstOk);

    KVProxyRate rate;
    ASSERT_EQ(0, KVProxyClientQueryRate(handle, uint16_t(port), &rate));
    EXPECT_EQ(-1, KVProxyClientQueryRate(handle, uint16_t(port), nullptr)) << "a live channel, no record";
    EXPECT_GE(rate.sendKBytes, uint64_t(5 << 10));
    EXPECT_GE(rate.recvKBytes, uint64_t(5 << 10));
    ::close(first);
    ::close(second);
}

TEST_F(ProxyClientApi, PortLifecycleFollowsItsLinkAndChannel)
{
    // A link that fails removes the whole mapping: state 2.
    links.setPlan(LinkPlan::fail);
    const int failed = addPort();
    ASSERT_TRUE(waitFor([&] { return channelState(handle, failed) == 2; }));

    // While the link is pending a connection is taken and closed at once.
    links.setPlan(LinkPlan::pending);
    const int pending = addPort();
    EXPECT_EQ(0, channelState(handle, pending));
    KVProxyRemoteInfo untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(-1, KVProxyClientQueryRemoetInfo(handle, uint16_t(pending), &untouched));
    EXPECT_EQ(0x5A, uint8_t(untouched.deviceId[0]));
    const int early = connectLoopback(uint16_t(pending));
    ASSERT_GE(early, 0);
    EXPECT_TRUE(closedByPeer(early));
    ::close(early);
    // Deleting the pending port removes it; a second delete finds nothing.
    EXPECT_EQ(0, KVProxyClientDelPort(handle, uint16_t(pending)));
    EXPECT_EQ(2, channelState(handle, pending));
    EXPECT_EQ(-1, KVProxyClientDelPort(handle, uint16_t(pending)));

    // A device that ends the channel takes the mapping with it.
    links.setPlan(LinkPlan::link);
    const int linked = addPort();
    ASSERT_TRUE(waitFor([&] { return channelState(handle, linked) == 1; }));
    // The device's stream is established once the client's first message came.
    ASSERT_TRUE(waitFor([&] { return links.connected(0); }));
    links.sendDisconnect(0);
    ASSERT_TRUE(waitFor([&] { return channelState(handle, linked) == 2; }));
    // Never-added ports read 2 too.
    EXPECT_EQ(2, channelState(handle, 1));
}

TEST_F(ProxyClientApi, AddingAMappedPortAgainReplacesTheOldMapping)
{
    links.setPlan(LinkPlan::pending);
    int port = addPort("OLD");
    links.setPlan(LinkPlan::link);
    int again = port;
    ASSERT_EQ(0, KVProxyClientAddPort(handle, "NEW", echo.port(), &again));
    EXPECT_EQ(port, again);
    ASSERT_TRUE(waitFor([&] { return channelState(handle, port) == 1; }));
    KVProxyRemoteInfo info;
    ASSERT_EQ(0, KVProxyClientQueryRemoetInfo(handle, uint16_t(port), &info));
    EXPECT_STREQ("NEW", info.deviceId);
    const int player = connectLoopback(uint16_t(port));
    EXPECT_TRUE(echoesExactly(player, randomBytes(64 << 10, 3)));
    ::close(player);
}

TEST_F(ProxyClientApi, AddPortSyncWaitsForTheChannelOrItsLimit)
{
    int port = 0;
    EXPECT_EQ(0, KVProxyClientAddPortSync(handle, "D1", echo.port(), &port, 0));
    EXPECT_EQ(1, channelState(handle, port));

    links.setPlan(LinkPlan::pending);
    int slow = 0;
    EXPECT_EQ(-1, KVProxyClientAddPortSync(handle, "D2", echo.port(), &slow, 300));
    // The mapping stays after a time-out.
    EXPECT_EQ(0, channelState(handle, slow));

    links.setPlan(LinkPlan::fail);
    int failing = 0;
    EXPECT_EQ(-1, KVProxyClientAddPortSync(handle, "D3", echo.port(), &failing, 0));
}

TEST_F(ProxyClientApi, BindFailureWritesTheWantedPortBack)
{
    uint16_t taken = 0;
    const int holder = Testing::listenLoopback(taken);
    int port = taken;
    Korvel::Testing::PrintCapture quiet;
    EXPECT_EQ(-1, KVProxyClientAddPort(handle, "D1", 80, &port));
    EXPECT_EQ(int(taken), port);
    EXPECT_EQ(2, channelState(handle, taken));
    ::close(holder);
}

// Every function refuses the handle (-1, or false) and writes nothing back.
void expectEveryCallRefused(::CProxyClient* handle)
{
    int value = 77;
    KVProxyRate rate{};
    KVProxyRemoteInfo info{};
    char buffer[8];
    EXPECT_EQ(-1, KVProxyClientAddPort(handle, "D", 1, &value));
    EXPECT_EQ(77, value);
    EXPECT_EQ(-1, KVProxyClientAddPortSync(handle, "D", 1, &value, 1));
    EXPECT_EQ(-1, KVProxyClientDelPort(handle, 1));
    EXPECT_EQ(-1, KVProxyClientQueryRate(handle, 1, &rate));
    EXPECT_EQ(-1, KVProxyClientChannelstate(handle, 1, &value));
    EXPECT_EQ(-1, KVProxyClientState(handle, &value));
    EXPECT_EQ(-1, KVProxyClientServerState(handle, "D", &value));
    EXPECT_EQ(-1, KVProxyClientQueryRemoetInfo(handle, 1, &info));
    EXPECT_EQ(-1, KVProxySetOption(handle, 0, 1));
    EXPECT_EQ(-1, KVProxyGetOption(handle, 0));
    const int level = NATTraver::getLogLevel();
    EXPECT_EQ(-1, KVProxySetLogLevel(handle, level + 1));
    EXPECT_EQ(level, NATTraver::getLogLevel());
    EXPECT_FALSE(KVProxyGetDeviceInfo(handle, "D", sizeof buffer, buffer));
    EXPECT_EQ(-1, KVProxyRegP2PTraversalInfoHandler(handle, nullptr));
    KVProxyClientRelease(handle);
    EXPECT_EQ(77, value);
}

TEST(ProxyClientArguments, NullHandleAndNullPointersAreRefusedWithoutEffect)
{
    expectEveryCallRefused(nullptr);

    ::CProxyClient* handle = KVProxyClientInit("127.0.0.1", 9, "k");
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(-1, KVProxyClientAddPort(handle, "D", 1, nullptr));
    EXPECT_EQ(-1, KVProxyClientAddPortSync(handle, "D", 1, nullptr, 1));
    EXPECT_EQ(-1, KVProxyClientChannelstate(handle, 1, nullptr));
    EXPECT_EQ(-1, KVProxyClientState(handle, nullptr));
    EXPECT_EQ(-1, KVProxyClientServerState(handle, "D", nullptr));
    EXPECT_EQ(-1, KVProxyClientQueryRemoetInfo(handle, 1, nullptr));
    EXPECT_EQ(-1, KVProxyClientQueryRate(handle, 1, nullptr));
    int value = 5;
    EXPECT_EQ(-1, KVProxyClientAddPort(handle, nullptr, 1, &value));
    EXPECT_EQ(0, KVProxyRegP2PTraversalInfoHandler(handle, nullptr));
    KVProxyClientRelease(handle);
}

// The device's answer reaches the player whole, up to the device's close,
// which the player reads as an orderly end: after the player shut down its
// sending side, when the device's close comes while the tail of a large
// answer still waits for a slow player, and when that player stops reading
// for longer than the device's answer takes, its window a few KiB. A player
// that keeps its sending side open gets the same, whatever it sends while
// the answer comes: a second request right behind the first, or a byte
// before each read that nobody reads any more once the device has closed.
TEST_F(ProxyClientApi, PlayerGetsTheWholeAnswerUpToTheDevicesClose)
{
    enum class Player
    {
        halfCloses, // shuts down its sending side after the request
        quiet,      // sends the request, then only reads
        pipelines,  // sends a second request right after the first
        talks,      // sends one byte before each read of 4 KiB, 1 ms apart
    };
    struct Case
    {
        const char* name;
        size_t request;
        size_t answer;
        int readDelayMs;
        int receiveBuffer;
        Player player;
    };
    const Case cases[] = {
        {"small answer to a large upload, sending side shut", 8 << 20, 64, 0, 0, Player::halfCloses},
        {"large answer to a slow player, sending side shut", 1024, 8 << 20, 800, 0, Player::halfCloses},
        {"large answer to a player that pauses 7 s, sending side shut", 1024, 8 << 20, 7000, 4096,
         Player::halfCloses},
        {"large answer to a quiet player", 1024, 8 << 20, 0, 0, Player::quiet},
        {"large answer to a player that pipelines a second request", 1024, 8 << 20, 0, 0, Player::pipelines},
        {"large answer to a player that sends a byte before each read", 1024, 8 << 20, 0, 0, Player::talks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerServer server(c.request, c.answer);
        int port = 0;
        ASSERT_EQ(0, KVProxyClientAddPortSync(handle, "D1", server.port(), &port, 10000));
        const int player = connectLoopback(uint16_t(port), c.receiveBuffer);
        ASSERT_GE(player, 0);
        ASSERT_TRUE(sendAll(player, randomBytes(c.request, 42).data(), c.request));
        if (c.player == Player::halfCloses) {
            ::shutdown(player, SHUT_WR);
        } else if (c.player == Player::pipelines) {
            ASSERT_TRUE(sendAll(player, randomBytes(c.request, 44).data(), c.request));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.readDelayMs));
        std::vector<uint8_t> answer;
        const StreamEnd end = c.player == Player::talks ? Testing::readToEndTalking(player, &answer, 1000)
                                                        : readToEnd(player, &answer);
        EXPECT_EQ(StreamEnd::orderly, end);
        EXPECT_EQ(c.answer, answer.size());
        EXPECT_TRUE(answer == server.answer());
        EXPECT_EQ(c.request, server.requestBytes());
        ::close(player);
        EXPECT_EQ(0, KVProxyClientDelPort(handle, uint16_t(port)));
    }
}

// When the tunnel itself ends a session in the middle of an answer, the
// player's connection is reset: a stream without a length of its own could
// not tell an orderly close from the answer's end.
TEST_F(ProxyClientApi, TunnelsOwnCutsResetThePlayer)
{
    struct Case
    {
        const char* name;
        std::function<void(int port)> cut;
    };
    const Case cases[] = {
        {"mapping deleted", [this](int port) { KVProxyClientDelPort(handle, uint16_t(port)); }},
        {"client released",
         [this](int) {
             KVProxyClientRelease(handle);
             handle = KVProxyClientInit("127.0.0.1", 9, "key");
         }},
        {"device ended the channel", [this](int) { links.sendDisconnect(links.deviceCount() - 1); }},
    };
    constexpr size_t kAnswer = 64 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerServer server(16, kAnswer);
        int port = 0;
        ASSERT_EQ(0, KVProxyClientAddPortSync(handle, "D1", server.port(), &port, 10000));
        const int player = connectLoopback(uint16_t(port));
        ASSERT_GE(player, 0);
        ASSERT_TRUE(sendAll(player, randomBytes(16, 43).data(), 16));
        std::vector<uint8_t> first(1 << 20);
        ASSERT_EQ(first.size(), recvAll(player, first.data(), first.size()));
        c.cut(port);
        std::vector<uint8_t> rest;
        const StreamEnd end = readToEnd(player, &rest);
        EXPECT_EQ(StreamEnd::reset, end) << "after " << rest.size() << " more bytes";
        EXPECT_LT(first.size() + rest.size(), kAnswer);
        ::close(player);
        KVProxyClientDelPort(handle, uint16_t(port));
    }
}

// The same cuts seen from the device's port, in the middle of a player's
// upload: a deleted mapping, a released client, the player's abort read
// there as a reset, never as the end of the upload, after a start of what the
// player sent. The device releases a channel that ended, as its proxy
// server does.
TEST_F(ProxyClientApi, DevicesPortReadsTheClientsCutsAsAReset)
{
    links.setReleaseDeadEnds(true);
    struct Case
    {
        const char* name;
        bool playerAborts; // after 6 MiB
        std::function<void(int port)> cut;
    };
    const Case cases[] = {
        {"mapping deleted", false, [this](int port) { KVProxyClientDelPort(handle, uint16_t(port)); }},
        {"client released", false,
         [this](int) {
             KVProxyClientRelease(handle);
             handle = KVProxyClientInit("127.0.0.1", 9, "key");
         }},
        {"player aborts", true, [](int) {}},
    };
    const std::vector<uint8_t> upload = randomBytes(64 << 20, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::CountingServer server;
        int port = 0;
        ASSERT_EQ(0, KVProxyClientAddPortSync(handle, "D1", server.port(), &port, 10000));
        const int player = connectLoopback(uint16_t(port));
        ASSERT_GE(player, 0);
        Testing::Uploader uploader(player, upload, c.playerAborts ? size_t(6 << 20) : upload.size(),
                                   c.playerAborts ? Testing::Uploader::End::abort
                                                  : Testing::Uploader::End::none);
        if (!c.playerAborts) {
            ASSERT_TRUE(waitFor([&] { return server.count() >= size_t(4 << 20); }));
        }
        c.cut(port);
        EXPECT_TRUE(waitFor([&] { return server.ended(); }, std::chrono::seconds(40)));
        uploader.stop();
        const std::vector<uint8_t> got = server.got();
        EXPECT_EQ(StreamEnd::reset, server.end()) << "after " << got.size() << " bytes";
        EXPECT_TRUE(std::equal(got.begin(), got.end(), upload.begin()))
            << "the bytes that came are the start";
        if (!c.playerAborts) {
            ::close(player);
        }
        KVProxyClientDelPort(handle, uint16_t(port));
    }
}

// A mapped port serves this machine's players only: another address of the
// host (127.0.0.2 stands for the LAN's) finds nothing listening.
TEST_F(ProxyClientApi, MappedPortListensOnLoopbackOnly)
{
    const int port = addPort();
    ASSERT_GT(port, 0);
    const auto connects = [port](const char* ip) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Testing::loopbackAddress(uint16_t(port));
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    };
    EXPECT_TRUE(connects("127.0.0.1"));
    EXPECT_FALSE(connects("127.0.0.2"));
}

// Arguments that no mapping could serve are refused before anything is
// bound: the wanted port is not cut to 16 bits, so 65536 is not "any" and
// -1 not 65535, and *localPort stays as it was.
TEST_F(ProxyClientApi, PortsOutOfRangeEmptyDeviceAndRemotePortZeroAreRefused)
{
    struct Case
    {
        const char* name;
        const char* device;
        unsigned short remotePort;
        int localPort;
    };
    const Case cases[] = {
        {"local port 65536", "D1", echo.port(), 65536},
        {"local port -1", "D1", echo.port(), -1},
        {"high bits above a port", "D1", echo.port(), 0x70000},
        {"empty device id", "", echo.port(), 0},
        {"remote port 0", "D1", 0, 0},
    };
    LogLines logs(NATTraver::logLevelError);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = c.localPort;
        EXPECT_EQ(-1, KVProxyClientAddPort(handle, c.device, c.remotePort, &port));
        EXPECT_EQ(c.localPort, port);
        EXPECT_EQ(-1, KVProxyClientAddPortSync(handle, c.device, c.remotePort, &port, 200));
        EXPECT_EQ(c.localPort, port);
    }
    // The ends of the range pass the check: 0 (any port) and 65535. The
    // highest port may be taken on this machine, so its bind may fail; the
    // argument check must not be what refuses it.
    links.setPlan(LinkPlan::pending);
    for (const int wanted : {0, 65535}) {
        SCOPED_TRACE(wanted);
        for (const bool sync : {false, true}) {
            logs.clear();
            int port = wanted;
            const int result = sync ? KVProxyClientAddPortSync(handle, "D1", echo.port(), &port, 50)
                                    : KVProxyClientAddPort(handle, "D1", echo.port(), &port);
            EXPECT_EQ(std::string::npos, logs.text().find("invalid param")) << "sync " << sync;
            if (wanted == 0) {
                EXPECT_EQ(sync ? -1 : 0, result) << "a pending link, so the wait runs out";
                EXPECT_GT(port, 0);
            } else {
                EXPECT_EQ(65535, port);
                EXPECT_TRUE(result == (sync ? -1 : 0) ||
                            logs.text().find("bind socket fail") != std::string::npos)
                    << "sync " << sync;
            }
            KVProxyClientDelPort(handle, uint16_t(port));
        }
    }
}

// A handle is good from its init to its release: after that, or for a
// pointer that was never a handle, every function answers -1 (false) and a
// second release does nothing, instead of reaching freed memory.
TEST(ProxyClientArguments, ReleasedOrUnknownHandlesAreRefused)
{
    ::CProxyClient* released = KVProxyClientInit("127.0.0.1", 9, "k");
    ASSERT_NE(nullptr, released);
    KVProxyClientRelease(released);
    int unknownStorage = 0;
    ::CProxyClient* const handles[] = {released, reinterpret_cast<::CProxyClient*>(&unknownStorage)};
    Korvel::Testing::PrintCapture quiet;
    for (::CProxyClient* handle : handles) {
        expectEveryCallRefused(handle);
    }
    // The table still serves the handles that are alive.
    ::CProxyClient* live = KVProxyClientInit("127.0.0.1", 9, "k");
    ASSERT_NE(nullptr, live);
    EXPECT_EQ(1280, KVProxyGetOption(live, KVProxyOptionMtu));
    KVProxyClientRelease(live);
    EXPECT_EQ(-1, KVProxyGetOption(live, KVProxyOptionMtu));
}

// The allocator hands a new client the address of one freed before (it did
// so within a few rounds here): every released handle must still find
// nothing, and its second release must leave the new client alone.
TEST(ProxyClientArguments, ReleasedHandlesNeverReachALaterClient)
{
    Korvel::Testing::PrintCapture quiet;
    std::vector<::CProxyClient*> released;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        ::CProxyClient* handle = KVProxyClientInit("127.0.0.1", 9, "k");
        ASSERT_NE(nullptr, handle);
        EXPECT_EQ(released.end(), std::find(released.begin(), released.end(), handle))
            << "a handle given twice";
        const int mtu = 1000 + round;
        ASSERT_EQ(0, KVProxySetOption(handle, KVProxyOptionMtu, mtu));
        for (::CProxyClient* old : released) {
            EXPECT_EQ(-1, KVProxyGetOption(old, KVProxyOptionMtu)) << "an old handle reads the new client";
            KVProxyClientRelease(old);
        }
        EXPECT_EQ(mtu, KVProxyGetOption(handle, KVProxyOptionMtu)) << "an old handle ended the new client";
        KVProxyClientRelease(handle);
        released.push_back(handle);
    }
}

TEST(ProxyClientArguments, OptionsGoToTheStoreWithTheirNumbers)
{
    ::CProxyClient* handle = KVProxyClientInit("127.0.0.1", 9, "k");
    ASSERT_NE(nullptr, handle);
    struct Case
    {
        unsigned option;
        int value;
        int result;
        int readBack;
    };
    const Case cases[] = {
        {12, 1, -1, -1},
        {11, 1, -1, -1},
        {1, 0, -1, 1280},
        {1, -5, -1, 1280},
        {2, 5, 0, 1},
        {3, 0, 0, 0},
        {0, 7, 0, 1},
        {6, 0x7FFFFFFF, -1, 0x20000},
        {7, 4096, 0, 4096},
        {10, 0, 0, 0},
        {9, 1, 0, 1},
        {1, 1400, 0, 1400},
        {0xFFFFFFFFu, 1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(c.result, KVProxySetOption(handle, c.option, c.value));
        EXPECT_EQ(c.readBack, KVProxyGetOption(handle, c.option));
    }
    KVProxyClientRelease(handle);
}

int fakeResolver(const char* text, int family, sockaddr_storage* out, socklen_t* length)
{
    if (std::strcmp(text, "server.test") != 0 || family != AF_INET) {
        return EAI_NONAME;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.7", &v4->sin_addr);
    *length = sizeof(sockaddr_in);
    return 0;
}

TEST(DomainParse, LiteralsPassNamesResolveAndLongTextsAreRefused)
{
    const NATTraver::Address::Resolver previous =
        NATTraver::Address::setResolver(NATTraver::Address::Resolver(&fakeResolver));
    const std::string longest(63, '1');
    const std::string tooLong(64, '1');
    const std::string longName = std::string(70, 'a') + ".test";
    struct Case
    {
        std::string host;
        bool result;
        const char* text;
    };
    const Case cases[] = {
        {"198.51.100.4", true, "198.51.100.4"},
        {"", true, ""},
        {"::1", true, "::1"},
        {"server.test", true, "192.0.2.7"},
        {"other.test", false, ""},
        {longest, true, longest.c_str()},
        {tooLong, false, ""},
        {longName, false, ""},
        {std::string(64, ':'), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        char buffer[CDomainParse::kTextSize];
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(c.result, CDomainParse::getDomainIP(c.host.c_str(), 0, buffer));
        EXPECT_STREQ(c.text, buffer);
    }
    EXPECT_EQ(nullptr, KVProxyClientInit(tooLong.c_str(), 9, "k"));
    EXPECT_EQ(nullptr, KVProxyClientInit("other.test", 9, "k"));
    NATTraver::Address::setResolver(previous);
}

// Teardown while data streams: the channel, its sessions and the device's
// stream must go without a crash or a stuck thread, however the race falls.
TEST_F(ProxyClientApi, ReleaseAndDeleteWhileDataStreams)
{
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ::CProxyClient* local = KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, local);
        int port = 0;
        ASSERT_EQ(0, KVProxyClientAddPortSync(local, "D1", echo.port(), &port, 10000));
        const int player = connectLoopback(uint16_t(port));
        ASSERT_GE(player, 0);
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            const std::vector<uint8_t> block = randomBytes(64 << 10, unsigned(round));
            std::vector<uint8_t> sink(64 << 10);
            while (!stop) {
                if (::send(player, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    break;
                }
                if (::recv(player, sink.data(), sink.size(), MSG_DONTWAIT) == 0) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * round));
        if (round % 2 == 0) {
            EXPECT_EQ(0, KVProxyClientDelPort(local, uint16_t(port)));
            EXPECT_EQ(2, channelState(local, port));
        }
        KVProxyClientRelease(local);
        stop = true;
        pump.join();
        ::close(player);
    }
}

// Something on the port accepts a connection.
bool listening(int port)
{
    const int fd = connectLoopback(uint16_t(port));
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// What the path-report handler does with its own client's handle: the
// handler is a plain function, so the scene lives here.
struct HandlerScene
{
    enum Act
    {
        queryThroughRelease, // a long query while the application releases
        releaseItself,       // the handler releases its own client
    };
    std::atomic<::CProxyClient*> handle{nullptr};
    std::atomic<int> port{0};
    std::atomic<Act> act{queryThroughRelease};
    std::atomic<bool> entered{false};
    std::atomic<bool> queried{false};
    std::atomic<bool> done{false};
    std::atomic<int> before{-2};
    std::atomic<int> after{-2};
};
HandlerScene scene;

void sceneHandler(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (scene.entered.exchange(true)) {
        return;
    }
    ::CProxyClient* const handle = scene.handle.load();
    int state = -1;
    if (scene.act == HandlerScene::queryThroughRelease) {
        // The server never answers: the query holds the client for its limit.
        scene.before = KVProxyClientState(handle, &state);
        scene.queried = true;
    } else {
        scene.before = KVProxyClientChannelstate(handle, uint16_t(scene.port.load()), &state);
        KVProxyClientRelease(handle);
    }
    scene.after = KVProxyClientChannelstate(handle, uint16_t(scene.port.load()), &state);
    scene.done = true;
}

// The handler's calls and a release meet on two threads, or the handler
// releases its own client: the process lives, a release from another thread
// returns only once the client is gone (its port closed), and the handler's
// calls after the release answer -1.
TEST_F(ProxyClientApi, ReleaseMeetsThePathReportHandlersCalls)
{
    // Channels report their path at their first tick, not after two minutes.
    struct ImmediateReports
    {
        const uint64_t delay = CProxyChannelClient::setTraversalReportDelay(0);
        ~ImmediateReports() { CProxyChannelClient::setTraversalReportDelay(delay); }
    } immediateReports;
    Korvel::Testing::PrintCapture quiet;
    for (const HandlerScene::Act act : {HandlerScene::queryThroughRelease, HandlerScene::releaseItself}) {
        SCOPED_TRACE(int(act));
        ::CProxyClient* const client = KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, client);
        scene.handle = client;
        scene.act = act;
        scene.entered = scene.queried = scene.done = false;
        scene.before = scene.after = -2;
        ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(client, &sceneHandler));
        int port = 0;
        ASSERT_EQ(0, KVProxyClientAddPort(client, "D1", echo.port(), &port));
        scene.port = port;
        ASSERT_TRUE(waitFor([] { return scene.entered.load(); }));
        if (act == HandlerScene::queryThroughRelease) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_FALSE(scene.queried) << "the query ended before the release came";
            KVProxyClientRelease(client);
            EXPECT_TRUE(scene.done) << "the release did not wait for the handler's call";
            EXPECT_FALSE(listening(port)) << "the port outlived the release";
        } else {
            ASSERT_TRUE(waitFor([] { return scene.done.load(); }));
            EXPECT_TRUE(waitFor([&] { return !listening(port); }, std::chrono::seconds(10)));
            KVProxyClientRelease(client);
        }
        EXPECT_EQ(0, scene.before);
        EXPECT_EQ(-1, scene.after) << "a call after the release reached the client";
        EXPECT_EQ(-1, KVProxyGetOption(client, KVProxyOptionMtu));
    }
}

// A release while another thread waits for its port's channel ends that wait
// and returns with the port closed.
TEST_F(ProxyClientApi, ReleaseEndsAWaitForAChannelAndClosesItsPort)
{
    links.setPlan(LinkPlan::pending);
    uint16_t free = 0;
    ::close(Testing::listenLoopback(free));
    int port = free;
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = KVProxyClientAddPortSync(handle, "D1", echo.port(), &port, 20000); });
    ASSERT_TRUE(waitFor([&] { return listening(free); }));
    Korvel::Testing::PrintCapture quiet;
    const auto start = std::chrono::steady_clock::now();
    KVProxyClientRelease(handle);
    // The wait's own limit is 20 s: only a release that let it run out (or
    // a wait without limit) comes near the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "the release waited for the port's wait to run out";
    EXPECT_FALSE(listening(free)) << "the port outlived the release";
    waiter.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(int(free), port);
}

// Sets how long a channel waits before its path report for a scope.
class ReportDelay
{
public:
    explicit ReportDelay(uint64_t ms) : m_old(CProxyChannelClient::setTraversalReportDelay(ms)) {}
    ~ReportDelay() { CProxyChannelClient::setTraversalReportDelay(m_old); }
    ReportDelay(const ReportDelay&) = delete;
    ReportDelay& operator=(const ReportDelay&) = delete;
    void set(uint64_t ms) { CProxyChannelClient::setTraversalReportDelay(ms); }

private:
    const uint64_t m_old;
};

// The threads that tear a client down on their own, by their system name.
int teardownThreads()
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == CProxyHandleTable::kTeardownThreadName ? 1 : 0;
    }
    return count;
}

// A handler that releases its own client and then goes on for a while.
struct LingeringScene
{
    std::atomic<::CProxyClient*> handle{nullptr};
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    std::atomic<bool> done{false};
};
LingeringScene lingering;

void lingeringHandler(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (lingering.entered.exchange(true)) {
        return;
    }
    KVProxyClientRelease(lingering.handle.load());
    lingering.released = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    lingering.done = true;
}

// The application releases a client whose handler released it a moment ago
// and is still running: the release returns with the client gone, its port
// closed and free for the next client, not at once with the port still bound.
TEST_F(ProxyClientApi, ReleaseAfterAHandlersReleaseReturnsWithTheClientGone)
{
    ReportDelay immediate(0);
    Korvel::Testing::PrintCapture quiet;
    ::CProxyClient* const client = KVProxyClientInit("127.0.0.1", 9, "key");
    ASSERT_NE(nullptr, client);
    lingering.handle = client;
    lingering.entered = lingering.released = lingering.done = false;
    ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(client, &lingeringHandler));
    int port = 0;
    ASSERT_EQ(0, KVProxyClientAddPort(client, "D1", echo.port(), &port));
    ASSERT_TRUE(waitFor([] { return lingering.released.load(); }));
    EXPECT_EQ(-1, KVProxyGetOption(client, KVProxyOptionMtu)) << "a client being torn down answered";

    KVProxyClientRelease(client);
    EXPECT_TRUE(lingering.done) << "the release returned while the handler still ran";
    EXPECT_FALSE(listening(port)) << "the port outlived the release";
    ::CProxyClient* const next = KVProxyClientInit("127.0.0.1", 9, "key");
    ASSERT_NE(nullptr, next);
    int again = port;
    EXPECT_EQ(0, KVProxyClientAddPort(next, "D1", echo.port(), &again)) << "the port number is still taken";
    EXPECT_EQ(port, again);
    KVProxyClientRelease(next);
    if (!lingering.done) {
        // The handler runs on the scene: it ends before the next test.
        EXPECT_TRUE(waitFor([] { return lingering.done.load(); }));
    }
}

// A handler that releases its own client at its first report and notes every
// report it gets.
struct ReportLog
{
    std::atomic<::CProxyClient*> handle{nullptr};
    std::atomic<bool> released{false};
    std::mutex lock;
    std::vector<std::string> devices;
};
ReportLog reportLog;

void releaseAtFirstReport(const char* deviceId, const char*, unsigned short, const char*, unsigned short, int)
{
    {
        std::lock_guard<std::mutex> guard(reportLog.lock);
        reportLog.devices.emplace_back(deviceId);
    }
    if (!reportLog.released.exchange(true)) {
        KVProxyClientRelease(reportLog.handle.load());
    }
}

// Two channels' reports fall due in the same tick; the handler releases its
// client at the first: the second is never reported.
TEST_F(ProxyClientApi, NoHandlerCallAfterTheHandlerReleasedItsClient)
{
    // Both channels connect first, then both reports fall due at once.
    ReportDelay delay(3600 * 1000);
    Korvel::Testing::PrintCapture quiet;
    ::CProxyClient* const client = KVProxyClientInit("127.0.0.1", 9, "key");
    ASSERT_NE(nullptr, client);
    reportLog.handle = client;
    reportLog.released = false;
    reportLog.devices.clear();
    ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(client, &releaseAtFirstReport));
    int first = 0;
    int second = 0;
    ASSERT_EQ(0, KVProxyClientAddPort(client, "D1", echo.port(), &first));
    ASSERT_EQ(0, KVProxyClientAddPort(client, "D2", echo.port(), &second));
    ASSERT_TRUE(
        waitFor([&] { return channelState(client, first) == 1 && channelState(client, second) == 1; }));
    delay.set(0);
    ASSERT_TRUE(waitFor([] { return reportLog.released.load(); }));
    KVProxyClientRelease(client);
    // (Where the release did not wait, the teardown ends with the ports.)
    EXPECT_TRUE(waitFor([&] { return !listening(first) && !listening(second); }));
    std::lock_guard<std::mutex> guard(reportLog.lock);
    ASSERT_FALSE(reportLog.devices.empty());
    EXPECT_EQ(1u, reportLog.devices.size())
        << "handler called for " << reportLog.devices.back() << " after releasing its client while handling "
        << reportLog.devices.front();
}

// Clients in a ring whose handlers, running at once, each release the next
// one's client.
struct RingScene
{
    static constexpr int kMost = 3;
    std::atomic<int> size{2};
    std::atomic<::CProxyClient*> clients[kMost] = {nullptr, nullptr, nullptr};
    std::atomic<bool> entered[kMost] = {false, false, false};
    std::atomic<bool> returned[kMost] = {false, false, false};

    bool all(const std::atomic<bool> (&flags)[kMost]) const
    {
        for (int i = 0; i < size; ++i) {
            if (!flags[i]) {
                return false;
            }
        }
        return true;
    }
};
RingScene ring;

template <int self>
void releaseTheNext(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (ring.entered[self].exchange(true)) {
        return;
    }
    // No release comes before every handler runs.
    waitFor([] { return ring.all(ring.entered); }, std::chrono::seconds(5));
    KVProxyClientRelease(ring.clients[(self + 1) % ring.size].load());
    ring.returned[self] = true;
}

// Each handler's release would stop the next one's thread, and a release may
// wait for the running handler of the client it releases; around the ring
// every handler would wait for the one before it. One of them must not wait:
// all return, all clients go with their ports, and the threads that tore
// them down end.
TEST_F(ProxyClientApi, HandlersReleasingEachOthersClientsInARingAllReturn)
{
    ReportDelay immediate(0);
    Korvel::Testing::PrintCapture quiet;
    const KVProxyTraversalInfoHandler handlers[RingScene::kMost] = {&releaseTheNext<0>, &releaseTheNext<1>,
                                                                    &releaseTheNext<2>};
    for (const int size : {2, 3}) {
        SCOPED_TRACE(std::to_string(size) + " clients");
        ring.size = size;
        int ports[RingScene::kMost] = {0, 0, 0};
        for (int i = 0; i < size; ++i) {
            ring.clients[i] = KVProxyClientInit("127.0.0.1", 9, "key");
            ASSERT_NE(nullptr, ring.clients[i].load());
            ring.entered[i] = ring.returned[i] = false;
            ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(ring.clients[i], handlers[i]));
        }
        for (int i = 0; i < size; ++i) {
            const std::string device = "D" + std::to_string(i + 1);
            ASSERT_EQ(0, KVProxyClientAddPort(ring.clients[i], device.c_str(), echo.port(), &ports[i]));
        }
        if (!waitFor([] { return ring.all(ring.returned); }, std::chrono::seconds(15))) {
            // The event threads are stuck: the clients are left to them, and
            // the suite goes on.
            std::string states;
            for (int i = 0; i < size; ++i) {
                states += ring.returned[i] ? " returned" : " stuck";
            }
            ADD_FAILURE() << "hang: the handlers' releases did not return:" << states;
            return;
        }
        for (int i = 0; i < size; ++i) {
            KVProxyClientRelease(ring.clients[i]);
            EXPECT_FALSE(listening(ports[i])) << "client " << i << "'s port outlived its release";
            EXPECT_EQ(-1, KVProxyGetOption(ring.clients[i], KVProxyOptionMtu));
        }
        EXPECT_TRUE(waitFor([] { return teardownThreads() == 0; }))
            << teardownThreads() << " teardown threads left";
    }
}

// Runs a report hook of the client cores for a scope.
class ReportHookScope
{
public:
    explicit ReportHookScope(CProxyClientImpl::ReportHook hook) { CProxyClientImpl::setReportHook(hook); }
    ~ReportHookScope() { CProxyClientImpl::setReportHook(nullptr); }
    ReportHookScope(const ReportHookScope&) = delete;
    ReportHookScope& operator=(const ReportHookScope&) = delete;
};

// The core behind a live handle.
CProxyClientImpl* coreOf(::CProxyClient* handle)
{
    const CProxyHandleTable::CCall call(CProxyHandleTable::instance(),
                                        reinterpret_cast<CProxyHandleTable::Handle>(handle));
    return call.client() ? &call.client()->core() : nullptr;
}

// Client B's path report is held between its pass through the gate and its
// handler while B is released: by the application, by client A's handler,
// by A's handler while B's handler, once it runs, releases A in turn, or by
// the application and then once more by A's handler.
struct WindowScene
{
    enum Releaser
    {
        application,
        otherHandler,
        eachOther,
        applicationThenOtherHandler,
    };
    std::atomic<Releaser> releaser{application};
    std::atomic<::CProxyClient*> a{nullptr};
    std::atomic<::CProxyClient*> b{nullptr};
    std::atomic<const CProxyClientImpl*> bCore{nullptr};
    std::atomic<CHandlerGate*> bGate{nullptr};
    // Written by the test's thread alone, before B's report can come: keeps
    // bGate alive, even for a handler left running by a row that hung.
    std::shared_ptr<CHandlerGate> bGateKept;
    // The releases of B that wait for its held report when none returns
    // early.
    std::atomic<unsigned> bWaiters{1};
    std::atomic<bool> bInWindow{false};
    std::atomic<bool> bLeftWindow{false};
    // The release of B (A's handler's, where A's handler releases B), and
    // B's handler's release of A, returned.
    std::atomic<bool> bReleased{false};
    std::atomic<bool> aReleased{false};
    std::atomic<int> aCalls{0};
    std::atomic<int> bCalls{0};
    std::atomic<int> aCallsAfterRelease{0};
    std::atomic<int> bCallsAfterRelease{0};
    std::atomic<bool> aRunning{false};
    std::atomic<bool> aRanThroughItsRelease{false};

    void reset(Releaser who)
    {
        releaser = who;
        bWaiters = who == applicationThenOtherHandler ? 2 : 1;
        bInWindow = bLeftWindow = bReleased = aReleased = false;
        aCalls = bCalls = aCallsAfterRelease = bCallsAfterRelease = 0;
        aRunning = aRanThroughItsRelease = false;
    }
};
WindowScene window;

void holdBInWindow(CProxyClientImpl& client)
{
    if (&client != window.bCore.load()) {
        return;
    }
    window.bInWindow = true;
    // Held until B's releases wait for this call, or until one returns
    // without waiting (and a handler call of B would begin after it).
    waitFor([] { return window.bReleased || window.bGate.load()->waiters() >= window.bWaiters; },
            std::chrono::seconds(10));
    window.bLeftWindow = true;
}

void windowHandlerA(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (window.aReleased) {
        ++window.aCallsAfterRelease;
    }
    if (window.aCalls++ != 0 || window.releaser == WindowScene::application) {
        return;
    }
    window.aRunning = true;
    waitFor([] { return window.bInWindow.load(); }, std::chrono::seconds(10));
    if (window.releaser == WindowScene::applicationThenOtherHandler) {
        // This release is the second: the application's waits already.
        waitFor([] { return window.bGate.load()->waiters() >= 1; }, std::chrono::seconds(10));
    }
    KVProxyClientRelease(window.b.load());
    window.bReleased = true;
    window.aRunning = false;
}

void windowHandlerB(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (window.bReleased) {
        ++window.bCallsAfterRelease;
    }
    if (window.bCalls++ != 0 || window.releaser != WindowScene::eachOther) {
        return;
    }
    KVProxyClientRelease(window.a.load());
    window.aRanThroughItsRelease = window.aRunning.load();
    window.aReleased = true;
}

// A handler whose client passed the "not released" look before the release
// came must not begin after the release returned: the application frees
// what the handler uses once Release has returned. The release waits for the
// call, wherever it is made, except where the call waits for the releasing
// handler itself: then the release returns with that handler still running
// (the release of A here), never with one yet to begin. A second release of
// B, made while the first waits, returns no earlier than the first would.
TEST_F(ProxyClientApi, NoHandlerBeginsAfterTheReleaseOfItsClientReturned)
{
    struct Row
    {
        const char* name;
        WindowScene::Releaser releaser;
    };
    const Row rows[] = {
        {"released by the application", WindowScene::application},
        {"released by another client's handler", WindowScene::otherHandler},
        {"released by another client's handler, whose client it releases in turn", WindowScene::eachOther},
        {"released by the application, then again by another client's handler",
         WindowScene::applicationThenOtherHandler},
    };
    ReportDelay immediate(0);
    const ReportHookScope hook(&holdBInWindow);
    Korvel::Testing::PrintCapture quiet;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window.reset(row.releaser);
        window.a = KVProxyClientInit("127.0.0.1", 9, "key");
        window.b = KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, window.a.load());
        ASSERT_NE(nullptr, window.b.load());
        window.bCore = coreOf(window.b);
        window.bGateKept = window.bCore.load()->handlerGate();
        window.bGate = window.bGateKept.get();
        ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(window.a, &windowHandlerA));
        ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(window.b, &windowHandlerB));
        int aPort = 0;
        int bPort = 0;
        ASSERT_EQ(0, KVProxyClientAddPort(window.a, "D1", echo.port(), &aPort));
        ASSERT_EQ(0, KVProxyClientAddPort(window.b, "D2", echo.port(), &bPort));
        std::thread firstRelease;
        if (row.releaser == WindowScene::application) {
            ASSERT_TRUE(waitFor([] { return window.bInWindow.load(); }));
            KVProxyClientRelease(window.b);
            window.bReleased = true;
        } else if (row.releaser == WindowScene::applicationThenOtherHandler) {
            ASSERT_TRUE(waitFor([] { return window.bInWindow.load(); }));
            firstRelease = std::thread([] { KVProxyClientRelease(window.b.load()); });
        }
        const bool ended = waitFor(
            [&] {
                return window.bReleased && window.bLeftWindow &&
                       (row.releaser != WindowScene::eachOther || window.aReleased);
            },
            std::chrono::seconds(15));
        if (!ended) {
            // The event threads are stuck: the clients are left to them.
            ADD_FAILURE() << "hang: release of B " << (window.bReleased ? "returned" : "stuck")
                          << ", B's report " << (window.bLeftWindow ? "went on" : "held") << ", release of A "
                          << (window.aReleased ? "returned" : "stuck");
            if (firstRelease.joinable()) {
                firstRelease.detach();
            }
            return;
        }
        if (firstRelease.joinable()) {
            firstRelease.join();
        }
        // B's thread has ended once its port is closed: no call of its
        // handler is still to come.
        EXPECT_TRUE(waitFor([&] { return !listening(bPort); }));
        EXPECT_EQ(0, window.bCallsAfterRelease) << "B's handler began after the release of B returned";
        if (row.releaser == WindowScene::eachOther) {
            EXPECT_TRUE(waitFor([&] { return !listening(aPort); }));
            EXPECT_EQ(0, window.aCallsAfterRelease) << "A's handler began after the release of A returned";
            EXPECT_TRUE(window.aRanThroughItsRelease) << "A's handler, inside its release of B, had ended "
                                                         "before B's handler's release of A returned";
        }
        KVProxyClientRelease(window.a);
        KVProxyClientRelease(window.b);
        EXPECT_TRUE(waitFor([] { return teardownThreads() == 0; }))
            << teardownThreads() << " teardown threads left";
    }
}

// Puts a starter that gets no thread in place of the teardown threads'
// starter for a scope.
class NoThreadForTeardowns
{
public:
    NoThreadForTeardowns() : m_old(CProxyHandleTable::setThreadStarter(&refuse)) { s_refused = 0; }
    ~NoThreadForTeardowns() { CProxyHandleTable::setThreadStarter(m_old); }
    NoThreadForTeardowns(const NoThreadForTeardowns&) = delete;
    NoThreadForTeardowns& operator=(const NoThreadForTeardowns&) = delete;

    static int refused() { return s_refused; }

private:
    static void refuse(std::function<void()>)
    {
        ++s_refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }

    static inline std::atomic<int> s_refused{0};
    const CProxyHandleTable::ThreadStarter m_old;
};

// A handler releases a client (its own or another) while no thread can be
// had for the teardown.
struct KeptScene
{
    std::atomic<::CProxyClient*> released{nullptr};
    std::atomic<bool> releaseMade{false};
    std::atomic<bool> returned{false};
    // Calls of the released client's handler after its release returned.
    std::atomic<int> callsAfterRelease{0};
};
KeptScene kept;

void releaseWithoutThreads(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (kept.releaseMade.exchange(true)) {
        // Only the released client's own handler comes here again.
        if (kept.returned) {
            ++kept.callsAfterRelease;
        }
        return;
    }
    KVProxyClientRelease(kept.released.load());
    kept.returned = true;
}

void countCallsAfterRelease(const char*, const char*, unsigned short, const char*, unsigned short, int)
{
    if (kept.returned) {
        ++kept.callsAfterRelease;
    }
}

// The client is kept for good, neither torn down on the handler's thread
// (its own thread, which cannot stop itself) nor dropped: the release
// returns, the handle answers -1, the client's ports stay bound with it and
// its handler is not called any more.
TEST_F(ProxyClientApi, HandlersReleaseWithNoThreadForTheTeardownKeepsTheClient)
{
    Korvel::Testing::PrintCapture quiet;
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "a handler releases its own client" : "a handler releases another client");
        kept.releaseMade = kept.returned = false;
        kept.callsAfterRelease = 0;
        ReportDelay delay(3600 * 1000);
        ::CProxyClient* const releasing = KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, releasing);
        ::CProxyClient* const released = own ? releasing : KVProxyClientInit("127.0.0.1", 9, "key");
        ASSERT_NE(nullptr, released);
        kept.released = released;
        ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(releasing, &releaseWithoutThreads));
        int ports[2] = {0, 0};
        // When the handler releases, the released client has a report still
        // to come: one due in the same pass (its own client's), or one due a
        // while after (another client's).
        ASSERT_EQ(0, KVProxyClientAddPort(releasing, "D1", echo.port(), &ports[0]));
        ASSERT_TRUE(waitFor([&] { return channelState(releasing, ports[0]) == 1; }));
        // Another client's report falls due some 700 ms after the releasing
        // one's: its channel is made 1.5 s later, and the delay set below
        // ends for the first channel at once.
        const std::chrono::milliseconds secondDueIn(own ? 0 : 700);
        if (!own) {
            ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(released, &countCallsAfterRelease));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(0, KVProxyClientAddPort(released, "D2", echo.port(), &ports[1]));
        ASSERT_TRUE(waitFor([&] { return channelState(released, ports[1]) == 1; }));
        const auto sinceAsked =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        const uint64_t dueDelay = own ? 0 : uint64_t((sinceAsked + secondDueIn).count());
        {
            const NoThreadForTeardowns noThreads;
            delay.set(dueDelay);
            ASSERT_TRUE(waitFor([] { return kept.returned.load(); }, std::chrono::seconds(15)))
                << "the handler's release did not return";
            EXPECT_EQ(1, noThreads.refused()) << "the release did not ask for a thread";
        }
        EXPECT_EQ(-1, KVProxyGetOption(released, KVProxyOptionMtu)) << "the released client answered";
        // Long enough for the second report to fall due, and some passes more.
        std::this_thread::sleep_for(secondDueIn + std::chrono::milliseconds(300));
        EXPECT_EQ(0, kept.callsAfterRelease) << "the released client's handler was called";
        for (const int port : ports) {
            EXPECT_TRUE(listening(port)) << "port " << port << " was closed: the client was not kept";
        }
        EXPECT_EQ(0, teardownThreads());
        // A second release finds nothing to do, and the process goes on.
        KVProxyClientRelease(released);
        if (!own) {
            EXPECT_EQ(1280, KVProxyGetOption(releasing, KVProxyOptionMtu));
            KVProxyClientRelease(releasing);
            EXPECT_FALSE(listening(ports[0]));
        }
    }
}

// A handler that calls its client while another thread calls it too.
struct BusyScene
{
    std::atomic<::CProxyClient*> handle{nullptr};
    std::atomic<int> port{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    std::atomic<int> stateAnswer{-2};
    std::atomic<int> state{-2};
    std::atomic<int> deleted{-2};
};
BusyScene busy;

void busyHandler(const char* deviceId, const char*, unsigned short, const char*, unsigned short, int)
{
    // (The other thread's mappings go to another device.)
    if (std::strcmp(deviceId, "D1") != 0 || busy.entered.exchange(true)) {
        return;
    }
    // Long enough for the other thread to be inside a call on the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::CProxyClient* const handle = busy.handle.load();
    int state = -1;
    busy.stateAnswer = KVProxyClientChannelstate(handle, uint16_t(busy.port.load()), &state);
    busy.state = state;
    busy.deleted = KVProxyClientDelPort(handle, uint16_t(busy.port.load()));
    busy.done = true;
}

// The path-report handler asks for its channel's state and deletes its port
// while another thread keeps querying and mapping on the same client: each
// goes on, none waits for the other's locks.
TEST_F(ProxyClientApi, HandlerCallsTheClientWhileAnotherThreadDoes)
{
    // The report is due a while after the channel is made, connected or not
    // (two minutes outside tests, long after the connect limit). The handler
    // asks for a connected channel, and while it runs the client's thread
    // updates no state: the report waits until the channel has connected.
    ReportDelay delay(3600 * 1000);
    Korvel::Testing::PrintCapture quiet;
    ::CProxyClient* const client = KVProxyClientInit("127.0.0.1", 9, "key");
    ASSERT_NE(nullptr, client);
    uint16_t free = 0;
    ::close(Testing::listenLoopback(free));
    busy.handle = client;
    busy.port = free;
    busy.entered = busy.done = false;
    busy.stateAnswer = busy.state = busy.deleted = -2;
    ASSERT_EQ(0, KVProxyRegP2PTraversalInfoHandler(client, &busyHandler));

    // The other thread's state outlives the test if it gets stuck.
    struct Caller
    {
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
    };
    auto caller = std::make_shared<Caller>();
    const uint16_t echoPort = echo.port();
    std::thread other([caller, client, free, echoPort] {
        while (!caller->stop) {
            int state = -1;
            KVProxyClientChannelstate(client, free, &state);
            KVProxyRate rate;
            KVProxyClientQueryRate(client, free, &rate);
            if (caller->rounds % 50 == 0) {
                int extra = 0;
                if (KVProxyClientAddPort(client, "D2", echoPort, &extra) == 0) {
                    KVProxyClientDelPort(client, uint16_t(extra));
                }
            }
            ++caller->rounds;
            // A pause that leaves the client's thread its turn, far shorter
            // than the handler's.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int port = free;
    EXPECT_EQ(0, KVProxyClientAddPort(client, "D1", echo.port(), &port));
    EXPECT_TRUE(waitFor([&] { return channelState(client, port) == 1; })) << "the channel did not connect";
    delay.set(0);
    if (!waitFor([] { return busy.done.load(); }, std::chrono::seconds(15))) {
        // Stuck on the client's locks: the thread and the client are left.
        ADD_FAILURE() << "hang: the handler's calls did not return (entered: " << busy.entered
                      << ", other thread's rounds: " << caller->rounds << ")";
        other.detach();
        return;
    }
    const int rounds = caller->rounds;
    EXPECT_TRUE(waitFor([&] { return caller->rounds > rounds; })) << "the other thread is stuck";
    caller->stop = true;
    other.join();
    EXPECT_EQ(0, busy.stateAnswer);
    EXPECT_EQ(1, busy.state) << "the handler's channel was not connected";
    EXPECT_EQ(0, busy.deleted);
    EXPECT_EQ(2, channelState(client, port));
    EXPECT_FALSE(listening(port));
    KVProxyClientRelease(client);
}

// The process ends while a handler's release is still tearing its client
// down on a thread of its own: the exit is clean.
TEST(ProxyClientReleaseDeathTest, ExitWhileAHandedOffTeardownRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ReportDelay immediate(0);
            Testing::EchoServer echo;
            LoopbackLinks links;
            ::CProxyClient* const client = KVProxyClientInit("127.0.0.1", 9, "key");
            lingering.handle = client;
            KVProxyRegP2PTraversalInfoHandler(client, &lingeringHandler);
            int port = 0;
            KVProxyClientAddPort(client, "D1", echo.port(), &port);
            waitFor([] { return lingering.released.load() && teardownThreads() == 1; });
            std::exit(lingering.released && teardownThreads() == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct PortEvents
{
    std::vector<std::pair<int, std::string>> seen;
    void onEvent(unsigned short port, int event, const char* message)
    {
        seen.emplace_back(event, std::to_string(port) + " " + message);
    }
};

// A refused addPort says what was wrong: the missing device id, the missing
// port pointer, or a link that could not be made (whose port is not left behind).
TEST(ProxyClientCore, AddPortNamesWhatItRefused)
{
    PortEvents events;
    CProxyClient client("127.0.0.1", 9, "key", PortEventHandler(&PortEvents::onEvent, &events), "tester");
    LogLines logs(NATTraver::logLevelError);
    unsigned short port = 0;
    EXPECT_FALSE(client.addPort(nullptr, 80, &port, 0));
    EXPECT_FALSE(client.addPort("D1", 80, nullptr, 0));
    const std::string refused = logs.text();
    EXPECT_EQ(1u, countOf(refused, "invalid uuid\n"));
    EXPECT_EQ(1u, countOf(refused, "invalid local port\n"));
    EXPECT_TRUE(events.seen.empty());

    setLinkSourceFactory([](const LinkRequest&) { return std::shared_ptr<ILinkSource>(); });
    logs.clear();
    EXPECT_FALSE(client.addPort("D1", 80, &port, 0));
    setLinkSourceFactory(LinkSourceFactory());
    EXPECT_NE(std::string::npos, logs.text().find("create link fail\n"));
    EXPECT_EQ(std::string::npos, logs.text().find("listen socket fail"));
    ASSERT_EQ(1u, events.seen.size());
    EXPECT_EQ(portEventFail, events.seen[0].first);
    EXPECT_EQ(std::to_string(port) + " create link fail", events.seen[0].second);
    EXPECT_FALSE(client.deletePort(port)) << "the port went with its link";
}

// The channel floor cannot reach the link-through client: until a proxy
// client starts and hands it down, a link asked for fails, and says so.
TEST(ProxyClientCore, LinksComeFromTheLinkThroughClientHandedDownAtStart)
{
    setDefaultLinkSourceFactory(LinkSourceFactory());
    LogLines logs(NATTraver::logLevelError);
    LinkRequest request;
    request.deviceId = "D1";
    EXPECT_EQ(nullptr, createLinkSource(request));
    EXPECT_NE(std::string::npos, logs.text().find("no link source, link to D1 fails\n"));

    PortEvents events;
    CProxyClient client("127.0.0.1", 9, "key", PortEventHandler(&PortEvents::onEvent, &events), "tester");
    unsigned short port = 0;
    ASSERT_TRUE(client.addPort("D1", 80, &port, 0)) << logs.text();
    EXPECT_TRUE(client.deletePort(port));
}

} // namespace
} // namespace Korvel::Tou
