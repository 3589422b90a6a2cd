// Whole port mappings through the public functions only: the signalling and
// relay stand-ins in this process, the device program in its own, a TCP echo
// service as the device's port. Each row maps the device's echo port and
// sends megabytes through the local port the mapping gives.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "linkthrough/DeviceProcess.h"
#include "KVProxy.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "relay/RelayStandIn.h"
#include "signalling/SignallingStandIn.h"

namespace {

using Korvel::Testing::CRelayStandIn;
using Korvel::Testing::CSignallingStandIn;
using Korvel::Testing::waitFor;
using Korvel::Tou::Testing::connectLoopback;
using Korvel::Tou::Testing::echoesExactly;
using Korvel::Tou::Testing::randomBytes;
using Korvel::Tou::Testing::recvAll;
using Korvel::Tou::Testing::sendAll;
using namespace std::chrono_literals;
using LinkTest::DeviceProcess;

struct Row
{
    const char* name;
    bool relay;
    bool local;
    // The stand-in reports wrong public addresses (blind); the device's own
    // loopback address still reaches it, so the direct attempt may win.
    bool hideDirect;
};

class PortMapEndToEnd : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        Korvel::NATTraver::Address::setLocalIPOverride({"127.0.0.1"});
        // The library's port-0 binds walk one sequence from the same start in
        // every process: moved away from it, the device's last datagrams to a
        // link that has gone cannot reach a socket of another test process.
        Korvel::NATTraver::Socket::setPortCounter(uint16_t(::getpid() * 7919u));
        m_oldLimits = Korvel::Tou::getLinkThroughLimits();
        signalling.setRelayAddress(relay.address());
    }
    void TearDown() override
    {
        if (handle) {
            KVProxyClientRelease(handle);
        }
        device.reset();
        Korvel::Tou::setLinkThroughLimits(m_oldLimits);
        Korvel::NATTraver::Address::clearLocalIPOverride();
    }

    // Starts the device and waits until it is online at the stand-in.
    bool startDevice(bool lan)
    {
        std::vector<std::string> args = {"--server",    "127.0.0.1:" + std::to_string(signalling.port()),
                                         "--id",        "D1",
                                         "--key",       "key",
                                         "--log-level", "0"};
        if (lan) {
            args.push_back("--lan-port");
            args.push_back("0");
        }
        args.push_back("--echo-port");
        args.push_back("0");
        device.reset(new DeviceProcess(args));
        return waitFor([&] { return device->lastValue("state") == 3 && device->lastValue("echo-port") > 0; },
                       20s);
    }

    // Maps the device's echo port and waits for the channel.
    int mapEcho(const Row& row)
    {
        handle = KVProxyClientInit("127.0.0.1", signalling.port(), "key");
        if (!handle) {
            return -1;
        }
        KVProxySetOption(handle, KVProxyOptionRelay, row.relay ? 1 : 0);
        KVProxySetOption(handle, KVProxyOptionLocal, row.local ? 1 : 0);
        int port = 0;
        if (KVProxyClientAddPort(handle, "D1", uint16_t(device->lastValue("echo-port")), &port) != 0) {
            return -1;
        }
        int state = 0;
        const bool connected = waitFor(
            [&] {
                KVProxyClientChannelstate(handle, uint16_t(port), &state);
                return state != 0;
            },
            30s);
        return connected && state == 1 ? port : -1;
    }

    CSignallingStandIn signalling;
    CRelayStandIn relay;
    std::unique_ptr<DeviceProcess> device;
    ::CProxyClient* handle = nullptr;
    Korvel::Tou::LinkThroughLimits m_oldLimits;
};

TEST_P(PortMapEndToEnd, MegabytesEchoByteExactThroughTheMappedPort)
{
    const Row row = GetParam();
    signalling.setBlind(row.hideDirect);
    ASSERT_TRUE(startDevice(row.local));
    if (row.local) {
        Korvel::Tou::LinkThroughLimits limits = m_oldLimits;
        limits.broadcastAddress = "127.255.255.255";
        limits.broadcastPort = uint16_t(device->lastValue("lan-port"));
        Korvel::Tou::setLinkThroughLimits(limits);
    }
    const int port = mapEcho(row);
    ASSERT_GT(port, 0);
    KVProxyRemoteInfo info;
    ASSERT_EQ(0, KVProxyClientQueryRemoetInfo(handle, uint16_t(port), &info));
    EXPECT_STREQ("D1", info.deviceId);

    const uint64_t relayedBefore = relay.forwardedToDevice();
    const int first = connectLoopback(uint16_t(port));
    const int second = connectLoopback(uint16_t(port));
    bool firstOk = false;
    std::thread other([&] { firstOk = echoesExactly(first, randomBytes(2 << 20, 11)); });
    EXPECT_TRUE(echoesExactly(second, randomBytes(2 << 20, 12)));
    other.join();
    EXPECT_TRUE(firstOk);
    // The bytes took the row's path: through the relay's agent or around it.
    const uint64_t relayed = relay.forwardedToDevice() - relayedBefore;
    if (row.relay) {
        // The relay attempt ran; which attempt linked first is the race's.
        EXPECT_TRUE(relay.waitForRequests("/relay/agent", 1, 20000));
    } else {
        EXPECT_LT(relayed, uint64_t(64 << 10));
    }
    ::close(first);
    ::close(second);
}

INSTANTIATE_TEST_SUITE_P(Paths, PortMapEndToEnd,
                         ::testing::Values(Row{"direct", false, false, false},
                                           Row{"relay", true, false, true}, Row{"lan", false, true, false}),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

// A relayed mapping whose direct path opens while a player streams: the
// channel moves onto it, and not one byte of the stream is lost or repeated.
// Until the test opens it, every address the stand-in passes on names a port
// nobody answers on, so the mapping can only come up over the relay.
TEST_F(PortMapEndToEnd, RelayedMappingSwitchesToDirectWhileStreaming)
{
    signalling.setBlind(true);
    signalling.setHideLocal(true);
    ASSERT_TRUE(startDevice(false));
    const int port = mapEcho(Row{"relay", true, false, true});
    ASSERT_GT(port, 0);
    KVProxyRemoteInfo relayed;
    ASSERT_EQ(0, KVProxyClientQueryRemoetInfo(handle, uint16_t(port), &relayed));
    const int player = connectLoopback(uint16_t(port));
    const uint64_t relayedFirst = relay.forwardedToDevice();
    ASSERT_TRUE(echoesExactly(player, randomBytes(64 << 10, 99)));
    // The agent counts datagrams: 64 KiB are at least 52 messages of 1280 bytes.
    ASSERT_GE(relay.forwardedToDevice() - relayedFirst, uint64_t(52)) << "the mapping is not relayed";
    signalling.setBlind(false);
    signalling.setHideLocal(false);

    std::atomic<bool> broken{false};
    std::atomic<int> steps{0};
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        for (unsigned seed = 1; !stop; ++seed) {
            if (!echoesExactly(player, randomBytes(32 << 10, seed))) {
                broken = true;
                return;
            }
            ++steps;
        }
    });
    const bool switched = waitFor(
        [&] {
            KVProxyRemoteInfo now;
            return broken || (KVProxyClientQueryRemoetInfo(handle, uint16_t(port), &now) == 0 &&
                              (now.remotePort != relayed.remotePort ||
                               std::string(now.remoteAddress) != relayed.remoteAddress));
        },
        40s);
    const int before = steps.load();
    const uint64_t relayedAtSwitch = relay.forwardedToDevice();
    const bool streamedOn = waitFor([&] { return broken || steps.load() > before + 10; }, 15s);
    stop = true;
    streamer.join();
    ::close(player);
    ASSERT_TRUE(switched);
    EXPECT_FALSE(broken);
    EXPECT_TRUE(streamedOn);
    // After the switch the stream no longer passes the agent: ten more
    // steps of 32 KiB would be over 250 datagrams there.
    EXPECT_LT(relay.forwardedToDevice() - relayedAtSwitch, uint64_t(32));
}

// A removed mapping resets its stream, and the device frees the channel at
// once instead of after its 30 s silence limit (the wait below allows a
// third of that, for a busy machine): more rounds of map, transfer and unmap
// than the device has PhonyTcp slots all carry data.
TEST_F(PortMapEndToEnd, RemovedMappingsFreeTheDevicesChannelAtOnce)
{
    ASSERT_TRUE(startDevice(false));
    handle = KVProxyClientInit("127.0.0.1", signalling.port(), "key");
    ASSERT_NE(nullptr, handle);
    KVProxySetOption(handle, KVProxyOptionRelay, 0);
    KVProxySetOption(handle, KVProxyOptionLocal, 0);
    const uint16_t echoPort = uint16_t(device->lastValue("echo-port"));
    // The direct check runs to fixed limits of a few seconds, which a machine
    // busy enough makes it miss now and then; the rounds are about the
    // device's channels, so a mapping whose link failed is made again. One
    // that never links fails all its tries.
    auto mapEchoPort = [&](int& port) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = 0;
            if (KVProxyClientAddPortSync(handle, "D1", echoPort, &port, 20000) == 0) {
                return true;
            }
            KVProxyClientDelPort(handle, uint16_t(port));
        }
        return false;
    };
    // Far inside the silence limit, and far beyond what a busy machine adds.
    constexpr auto kAtOnce = 10s;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int port = 0;
        ASSERT_TRUE(mapEchoPort(port));
        const int player = connectLoopback(uint16_t(port));
        EXPECT_TRUE(echoesExactly(player, randomBytes(64 << 10, unsigned(round))));
        ::close(player);
        ASSERT_TRUE(waitFor([&] { return device->lastValue("channels") == 1; }));
        ASSERT_EQ(0, KVProxyClientDelPort(handle, uint16_t(port)));
        ASSERT_TRUE(waitFor([&] { return device->lastValue("channels") == 0; }, kAtOnce));
    }
    // Releasing the client resets its streams the same way.
    int port = 0;
    ASSERT_TRUE(mapEchoPort(port));
    ASSERT_TRUE(waitFor([&] { return device->lastValue("channels") == 1; }));
    KVProxyClientRelease(handle);
    handle = nullptr;
    EXPECT_TRUE(waitFor([&] { return device->lastValue("channels") == 0; }, kAtOnce));
}

} // namespace

namespace {

// A device program that ends resets its channel on the way out: the whole
// mapping goes with it, and the port reads 2. (A device that falls silent
// instead is ended by the silence limit, which the channel tests cover.)
TEST_F(PortMapEndToEnd, DeviceThatGoesAwayTakesTheMappingWithIt)
{
    ASSERT_TRUE(startDevice(false));
    const int port = mapEcho(Row{"direct", false, false, false});
    ASSERT_GT(port, 0);
    device.reset();
    int state = 1;
    EXPECT_TRUE(waitFor(
        [&] {
            KVProxyClientChannelstate(handle, uint16_t(port), &state);
            return state == 2;
        },
        45s));
}

} // namespace
