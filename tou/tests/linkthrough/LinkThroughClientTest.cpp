#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "DeviceTestSupport.h"
#include "LinkTestSupport.h"
#include "device/ScriptedDevice.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/linkthrough/LinkDecision.h"
#include "korvel/tou/linkthrough/LinkThroughClient.h"
#include "korvel/tou/linkthrough/LinkThroughClientImpl.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "relay/RelayStandIn.h"
#include "signalling/SignallingStandIn.h"

namespace Korvel::Tou {
namespace {

using DeviceTest::freeUdpPort;
using LinkTest::Endpoint;
using LinkTest::LimitsScope;
using Testing::CRelayStandIn;
using Testing::CScriptedDevice;
using Testing::CSignallingStandIn;

// The signalling stand-in as the client side names it.
P2PConfig serverOf(const CSignallingStandIn& signalling)
{
    P2PConfig server;
    server.serverAddress = "127.0.0.1";
    server.serverPort = signalling.port();
    server.passwordKey = "key";
    server.clientName = "client";
    return server;
}

// The client side's signalling holder, Online toward server.
Memory::TSharedPtr<CProxyP2PClient> onlineHolder(const P2PConfig& server)
{
    Memory::TSharedPtr<CProxyP2PClient> holder(new CProxyP2PClient(CProxyP2PClient::roleClient));
    holder->startClient(server);
    return holder;
}

struct World
{
    explicit World(const CScriptedDevice::Options& deviceOptions)
    {
        signalling.setRelayAddress(relay.address());
        CScriptedDevice::Options options = deviceOptions;
        options.serverPort = signalling.port();
        device.reset(new CScriptedDevice(options));
        EXPECT_TRUE(device->ok());
        EXPECT_TRUE(Testing::waitFor([&] { return signalling.isDeviceRegistered("D1"); }));
        server = serverOf(signalling);
        holder = onlineHolder(server);
    }

    CSignallingStandIn signalling;
    CRelayStandIn relay;
    std::unique_ptr<CScriptedDevice> device;
    P2PConfig server;
    Memory::TSharedPtr<CProxyP2PClient> holder;
};

// How long a test waits for what the link-through or the stand-ins will do:
// far beyond any load, and only spent when it never comes.
constexpr int kWaitMs = 20000;

int waitForDecision(CLinkThroughClient& client, LinkThroughInfo& info, int& type, int limitMs)
{
    int result = kLinkPending;
    LinkTest::stepUntil([&] { result = client.getLinkResult(info, type); },
                        [&] { return result != kLinkPending; }, limitMs);
    return result;
}

// Which path a whole link-through takes, against the stand-ins and a device on loopback.
TEST(LinkThroughClient, PicksThePathTheAttemptsFind)
{
    struct Row
    {
        const char* name;
        bool relay, local, linkSwitch;
        bool swallowForwarding; // the device never hears the direct request
        bool blindDevice;       // the device announces an address nobody answers on
        int type;
    };
    const Row rows[] = {
        {"direct alone", false, false, false, false, false, kLinkP2P},
        {"LAN when the device is out of the server's reach", true, true, true, true, false, kLinkLocal},
        {"relay when the direct check finds nothing", true, false, true, false, true, kLinkRelay},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CScriptedDevice::Options options;
        options.lanPort = freeUdpPort();
        if (row.blindDevice) {
            options.advertise = "127.0.0.2:9";
            options.runChecks = false;
        }
        LinkThroughLimits limits;
        limits.broadcastAddress = "127.255.255.255";
        limits.broadcastPort = options.lanPort;
        // The path that answers wins however slowly a loaded host runs: no
        // attempt that should find it gives up first.
        limits.signallingMs = 60000;
        limits.localMs = 60000;
        limits.directIceMs = 10000; // the longest check the ICE agent runs
        options.iceTimeoutMs = 10000;
        LimitsScope scope(limits);
        World world(options);
        world.signalling.setSwallowForwarding(row.swallowForwarding);
        auto client = std::make_unique<CLinkThroughClient>(world.holder, world.server, row.relay, false,
                                                           row.local, row.linkSwitch, "D1", 7000, 0);
        LinkThroughInfo info;
        int type = -1;
        ASSERT_EQ(kLinkLinked, waitForDecision(*client, info, type, kWaitMs));
        EXPECT_EQ(row.type, type);
        EXPECT_EQ(7000, info.localPort);
        EXPECT_EQ("D1", info.deviceId);
        client.reset();
        if (row.type == kLinkRelay) {
            EXPECT_FALSE(world.relay.waitForRequests("/relay/unbind/", 1, 200))
                << "the chosen relay path keeps its agent after the link-through ends";
            EXPECT_EQ(1u, world.relay.agentsHeld());
        }
        EXPECT_TRUE(LinkTest::echoesThrough(info, "through"));
    }
}

// With nothing reachable every attempt ends at its limit and the mapping fails.
TEST(LinkThroughClient, FailsWhenEveryAttemptFails)
{
    Endpoint silentLan;
    LinkThroughLimits limits;
    limits.broadcastAddress = "127.0.0.1";
    limits.broadcastPort = silentLan.port();
    limits.signallingMs = 600;
    limits.localMs = 300;
    LimitsScope scope(limits);
    World world(CScriptedDevice::Options{});
    world.signalling.setDropAll(true);
    CLinkThroughClient client(world.holder, world.server, true, true, true, true, "D1", 99, 0);
    LinkThroughInfo info;
    int type = -1;
    EXPECT_EQ(kLinkPending, client.getLinkResult(info, type));
    ASSERT_EQ(kLinkAllFailed, waitForDecision(client, info, type, kWaitMs));
    EXPECT_EQ(kLinkP2P, type);
    EXPECT_EQ(99, info.localPort);
    EXPECT_FALSE(info.socket);
}

// The stand-ins of one link-through whose attempts stay short of a path:
// the direct attempt waits for the device's answer or checks toward a socket
// of the test that never answers, the relay attempt holds an agent whose bind
// goes unanswered, the LAN attempt broadcasts to a socket of the test that
// stays silent. With long limits nothing ends by itself.
struct HeldAttempts
{
    // The local ports of the three attempts' sockets, as seen from outside.
    struct Ports
    {
        uint16_t direct = 0;
        uint16_t relay = 0;
        uint16_t lan = 0;
        bool directChecking = false;
    };

    explicit HeldAttempts(bool directChecks) : directChecks(directChecks)
    {
        signalling.setRelayAddress(relay.address());
        relay.setBindStatus(-1);
        if (directChecks) {
            signalling.setAnswer(
                "/device/D1/p2p-channel", 200, "OK",
                Testing::wireBody(
                    {{"PubAddr", "127.0.0.1:" + std::to_string(iceTarget.port())}, {"version", "5.0.0"}}));
        } else {
            signalling.setAnswer("/device/D1/p2p-channel", 0, "");
        }
        limits.signallingMs = 60000;
        limits.relayIceMs = 60000;
        limits.localMs = 60000;
        limits.broadcastAddress = "127.0.0.1";
        limits.broadcastPort = silentLan.port();
        server = serverOf(signalling);
        holder = onlineHolder(server);
    }

    // True once every attempt is where the scene holds it; ports then names
    // their sockets. Only the direct attempt asks with p2p-channel here: the
    // relay attempt never gets past its bind.
    bool learn(Ports& ports)
    {
        const auto asked = signalling.requestDatagrams("/device/D1/p2p-channel");
        if (!asked.empty()) {
            ports.direct = asked.front().port;
        }
        for (const CRelayStandIn::Request& q : relay.requests()) {
            if (q.path.rfind("/relay/start/", 0) == 0) {
                ports.relay = q.fromPort;
            }
        }
        Endpoint::Datagram d;
        if (ports.lan == 0 && silentLan.receive(d, 0)) {
            ports.lan = d.port;
        }
        while (iceTarget.receive(d, 0)) {
            ports.directChecking = ports.directChecking || (ports.direct != 0 && d.port == ports.direct);
        }
        return ports.direct != 0 && ports.relay != 0 && ports.lan != 0 &&
               (!directChecks || ports.directChecking);
    }

    bool directChecks;
    Endpoint iceTarget;
    Endpoint silentLan;
    CSignallingStandIn signalling;
    CRelayStandIn relay;
    LinkThroughLimits limits;
    P2PConfig server;
    Memory::TSharedPtr<CProxyP2PClient> holder;
};

// The decision ends every attempt that did not make the path, in the step
// that makes it, while the link-through itself is still held (its owner lets
// go of it only later): a losing direct attempt ends its check and its
// signalling with its socket, a losing relay attempt lets its agent go and
// closes its socket, a losing LAN attempt closes its socket. The winner's
// socket stays open: it carries the path.
TEST(LinkThroughClient, EveryAttemptThatLostEndsWithTheDecision)
{
    constexpr int kNone = -1;
    struct Row
    {
        const char* name;
        int winner;
        bool directChecks; // else the direct attempt waits for the device's answer
    };
    const Row rows[] = {
        {"LAN wins while the direct attempt waits for the device", kLinkLocal, false},
        {"LAN wins while the direct check runs", kLinkLocal, true},
        {"relay wins while the direct attempt waits for the device", kLinkRelay, false},
        {"relay wins while the direct check runs", kLinkRelay, true},
        {"every attempt failed", kNone, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HeldAttempts scene(row.directChecks);
        LimitsScope scope(scene.limits);
        CLinkThroughClientImpl impl(scene.holder, scene.server, true, false, true, true, "D1", 7200, 0);
        HeldAttempts::Ports ports;
        ASSERT_TRUE(LinkTest::stepUntil([&] { impl.step(); }, [&] { return scene.learn(ports); }, kWaitMs))
            << "the attempts never got where the scene holds them";
        ASSERT_FALSE(LinkTest::udpPortFree(ports.direct));
        ASSERT_FALSE(LinkTest::udpPortFree(ports.relay));
        ASSERT_FALSE(LinkTest::udpPortFree(ports.lan));
        ASSERT_EQ(1u, scene.relay.agentsHeld());

        // The winner's report, as its attempt would make it.
        LinkThroughInfo info;
        info.localPort = 7200;
        if (row.winner == kLinkLocal) {
            impl.onLocalResult(kLinkSucceeded, &info, kLinkLocal);
        } else if (row.winner == kLinkRelay) {
            impl.onRelayResult(kLinkSucceeded, &info, kLinkRelay);
        } else {
            impl.onP2PResult(kLinkFailed, &info, kLinkP2P);
            impl.onLocalResult(kLinkFailed, &info, kLinkLocal);
            impl.onRelayResult(kLinkFailed, &info, kLinkRelay);
        }
        ASSERT_FALSE(impl.step()) << "decided";
        LinkThroughInfo chosen;
        int type = -1;
        ASSERT_EQ(row.winner == kNone ? kLinkAllFailed : kLinkLinked, impl.getResult(chosen, type));
        if (row.winner != kNone) {
            EXPECT_EQ(row.winner, type);
        }

        EXPECT_TRUE(LinkTest::udpPortFree(ports.direct)) << "the direct attempt's socket is closed";
        EXPECT_EQ(row.winner != kLinkLocal, LinkTest::udpPortFree(ports.lan)) << "the LAN attempt's socket";
        EXPECT_EQ(row.winner != kLinkRelay, LinkTest::udpPortFree(ports.relay))
            << "the relay attempt's socket";
        if (row.winner != kLinkRelay) {
            EXPECT_TRUE(scene.relay.waitForRequests("/relay/unbind/", 1, 20000)) << "the agent is let go";
            EXPECT_TRUE(Testing::waitFor([&] { return scene.relay.agentsHeld() == 0; }));
        } else {
            EXPECT_EQ(1u, scene.relay.agentsHeld()) << "the agent carries the path";
        }
    }
}

int openDescriptors()
{
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++n;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return n;
}

// Link-throughs made and dropped from two threads while the link-through
// thread steps them: every socket is closed again once they are gone.
TEST(LinkThroughClient, CreateAndDestroyFromTwoThreadsLeavesNothingOpen)
{
    Endpoint silentLan;
    LinkThroughLimits limits;
    limits.broadcastAddress = "127.0.0.1";
    limits.broadcastPort = silentLan.port();
    LimitsScope scope(limits);
    World world(CScriptedDevice::Options{});
    world.signalling.setDropAll(true);
    // The thread itself and its first descriptors exist before the count is taken.
    {
        CLinkThroughClient warmUp(world.holder, world.server, true, true, true, true, "D1", 1, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int baseline = openDescriptors();
    std::atomic<int> made{0};
    auto churn = [&](int seed) {
        for (int i = 0; i < 100; ++i) {
            CLinkThroughClient client(world.holder, world.server, true, true, true, (i + seed) % 2 == 0, "D1",
                                      static_cast<uint16_t>(i), 0);
            ++made;
            LinkThroughInfo info;
            int type = 0;
            client.getLinkResult(info, type);
            if ((i + seed) % 3 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(12));
            }
        }
    };
    std::thread a(churn, 0), b(churn, 1);
    a.join();
    b.join();
    EXPECT_EQ(200, made.load());
    Testing::waitFor([&] { return openDescriptors() <= baseline; });
    EXPECT_EQ(baseline, openDescriptors());
}

} // namespace
} // namespace Korvel::Tou
