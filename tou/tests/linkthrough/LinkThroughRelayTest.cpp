#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "KVProxy.h"
#include "LinkTestSupport.h"
#include "LogLines.h"
#include "device/ScriptedDevice.h"
#include "korvel/tou/linkthrough/LinkDecision.h"
#include "korvel/tou/linkthrough/LinkThroughClientImpl.h"
#include "korvel/tou/linkthrough/P2PLinkThroughRelay.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "relay/RelayStandIn.h"
#include "signalling/SignallingStandIn.h"

namespace Korvel::Tou {
namespace {

using LinkTest::Endpoint;
using LinkTest::LimitsScope;
using LinkTest::Reports;
using LinkTest::udpPortFree;
using Testing::CRelayStandIn;
using Testing::CScriptedDevice;
using Testing::CSignallingStandIn;

// The signalling server, the relay server with its agents and a device, all on loopback.
struct RelayWorld
{
    explicit RelayWorld(const std::string& deviceVersion)
    {
        signalling.setRelayAddress(relay.address());
        CScriptedDevice::Options options;
        options.serverPort = signalling.port();
        options.version = deviceVersion;
        device.reset(new CScriptedDevice(options));
        EXPECT_TRUE(device->ok());
        server.serverAddress = "127.0.0.1";
        server.serverPort = signalling.port();
        server.passwordKey = "key";
        server.clientName = "client";
        // The device is known once its setup request has been read.
        EXPECT_TRUE(Testing::waitFor([&] { return signalling.isDeviceRegistered("D1"); }));
    }

    CSignallingStandIn signalling;
    CRelayStandIn relay;
    std::unique_ptr<CScriptedDevice> device;
    P2PConfig server;
};

LinkThroughLimits shortLimits(uint32_t signallingMs)
{
    LinkThroughLimits limits;
    limits.signallingMs = signallingMs;
    return limits;
}

// How long a test waits for what the stand-ins or the attempt will do: far
// beyond any load, and only spent when it never comes.
constexpr int kWaitMs = 20000;

// Steps the attempt with its clock held at `at` until done(): no resend
// falls due and no limit passes, however late the stand-ins answer.
template <class Done> bool stepHeldAt(CP2PLinkThroughRelay& link, uint64_t at, Done done)
{
    return LinkTest::stepUntil([&] { link.heartbeat(at); }, done, kWaitMs);
}

// Steps the attempt on a clock that stands at its start until it reports:
// whatever it reports, none of its own limits made it.
bool runUntilReported(CP2PLinkThroughRelay& link, Reports& reports)
{
    return stepHeldAt(link, link.getStartTime(), [&] { return reports.count() > 0; });
}

// A device that sent its version meets the client at the agent: four
// requests in order, the agent becomes the far end, and bytes cross it both ways.
TEST(LinkThroughRelay, RelayChannelMakesTheAgentTheFarEndAndCarriesBytes)
{
    LimitsScope scope(shortLimits(10000));
    RelayWorld world("5.0.0");
    Reports reports;
    CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 2, 8080);
    link.setPeerVersion("5.0.0");
    ASSERT_TRUE(runUntilReported(link, reports));
    const Reports::Report r = reports.last();
    ASSERT_EQ(kLinkSucceeded, r.result);
    EXPECT_EQ(kLinkRelay, r.linkType);
    EXPECT_EQ("5.0.0", r.info.peerVersion);
    EXPECT_EQ(8080, r.info.localPort);

    const std::vector<CRelayStandIn::Request> relayed = world.relay.requests();
    ASSERT_GE(relayed.size(), 2u);
    EXPECT_EQ("KVGET", relayed[0].method);
    EXPECT_EQ("/relay/agent", relayed[0].path);
    const std::string token = relayed[1].target;
    EXPECT_EQ("KVPOST", relayed[1].method);
    EXPECT_EQ("/relay/start/" + token, relayed[1].path);
    EXPECT_EQ(":0", Testing::wireBodyValue(relayed[1].body, "Client"));

    const auto online = world.signalling.requests("/online/relay");
    ASSERT_FALSE(online.empty());
    EXPECT_EQ("KVGET", online[0].method);
    const auto channel = world.signalling.requests("/device/D1/relay-channel");
    ASSERT_FALSE(channel.empty());
    EXPECT_EQ("KVPOST", channel[0].method);
    const std::string agent = Testing::wireBodyValue(channel[0].body, "agentAddr");
    EXPECT_EQ("video", Testing::wireBodyValue(channel[0].body, "Type"));
    EXPECT_EQ(agent, std::string(r.info.connection.remote.host) + ":" +
                         std::to_string(r.info.connection.remote.port));

    ASSERT_TRUE(LinkTest::echoesThrough(r.info, "relay!"));
    EXPECT_EQ(1u, world.relay.forwardedToDevice());
    EXPECT_GE(world.relay.forwardedToClient(), 2u) << "the device's answer and the echo";
}

// A device without a version is asked with a p2p-channel request naming the
// agent as this side's public address; the ICE check then finds the pair.
TEST(LinkThroughRelay, OldDeviceIsReachedThroughTheIceCheck)
{
    LimitsScope scope(shortLimits(10000));
    RelayWorld world("");
    Reports reports;
    CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 1);
    link.setPeerVersion("");
    ASSERT_TRUE(runUntilReported(link, reports));
    ASSERT_EQ(kLinkSucceeded, reports.last().result);
    const auto requests = world.signalling.requests("/device/D1/p2p-channel");
    ASSERT_FALSE(requests.empty());
    const std::string body = requests[0].body;
    EXPECT_NE("", Testing::wireBodyValue(body, "PubAddr"));
    // The id is drawn per attempt, never all zeros.
    EXPECT_NE("0 0 0 0 0 0 0 0", Testing::wireBodyValue(body, "Identify"));
    EXPECT_EQ("", Testing::wireBodyValue(body, "LocalAddr"));
    EXPECT_EQ("", Testing::wireBodyValue(body, "version"));
    EXPECT_EQ("", Testing::wireBodyValue(body, "Type"));
    // The device's own check ends on its own thread, a moment later.
    EXPECT_TRUE(Testing::waitFor([&] { return world.device->iceResult() >= 0; }));
    EXPECT_EQ(1, world.device->iceResult());
}

// The check toward an old device runs for relayIceMs, whatever the other
// limits say: still checking at the figure, timed out 1 ms after it. Each row
// puts the other limits on both sides of it.
TEST(LinkThroughRelay, IceCheckRunsForTheRelayIceLimit)
{
    struct Row
    {
        uint32_t relayIceMs, directIceMs, localMs;
    };
    const Row rows[] = {{3000, 1500, 4500}, {1500, 3000, 700}};
    for (const Row& row : rows) {
        SCOPED_TRACE("relay check " + std::to_string(row.relayIceMs) + " ms");
        LinkThroughLimits limits = shortLimits(9000);
        limits.relayIceMs = row.relayIceMs;
        limits.directIceMs = row.directIceMs;
        limits.localMs = row.localMs;
        LimitsScope scope(limits);
        RelayWorld world("");
        world.signalling.setAnswer("/device/D1/p2p-channel", 200, "OK",
                                   Testing::wireBody({{"PubAddr", "127.0.0.1:9"}}));
        Reports reports;
        CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 1);
        link.setPeerVersion("");
        ASSERT_TRUE(stepHeldAt(link, link.getStartTime(), [&] { return link.getState() >= kRelayIceStart; }))
            << "the check never started";
        const NATTraver::IceAgentConfig config = link.iceCheckConfig();
        EXPECT_EQ(row.relayIceMs, config.timeoutMs);
        LinkTest::expectCheckRunsFor(config, row.relayIceMs);
    }
}

// What goes wrong on the way, and how the attempt takes it. However it ends,
// an attempt that got an agent and whose path is not kept lets the agent go
// (KVGET /relay/unbind/<token> to the relay server) instead of leaving the
// relay server to hold it until its own timeout.
TEST(LinkThroughRelay, Deviations)
{
    struct Row
    {
        const char* name;
        void (*arrange)(RelayWorld&);
        bool knowVersion;
        int expect;
        const char* logLine;
        bool keep;     // the link-through chose this path
        bool unbound;  // an unbind went to the relay server as the attempt ended
        bool released; // and the relay server let the agent go
    };
    const Row rows[] = {
        // The unbind's first copy gets 401 too, and the attempt is gone by then.
        {"401 to /relay/agent is resent under the same CSeq",
         [](RelayWorld& w) { w.relay.setUnauthorizedFirst(true); }, true, kLinkSucceeded, nullptr, false,
         true, false},
        {"linked and chosen keeps its agent", [](RelayWorld&) {}, true, kLinkSucceeded, nullptr, true, false,
         false},
        {"linked, another path chosen", [](RelayWorld&) {}, true, kLinkSucceeded, nullptr, false, true, true},
        {"500 to /online/relay fails at once",
         [](RelayWorld& w) { w.signalling.setAnswer("/online/relay", 500, "Server Error"); }, true,
         kLinkFailed, "resp code:[500][Server Error]\n", false, false, false},
        {"no peer version fails at the limit, after the bind", [](RelayWorld&) {}, false, kLinkFailed,
         "onBindSucess timeout!!!\n", false, true, true},
        {"agent refused", [](RelayWorld& w) { w.relay.setAgentStatus(503); }, true, kLinkFailed,
         "resp code:[503][Relay Error]\n", false, false, false},
    };
    constexpr uint32_t kLimitMs = 1500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LimitsScope scope(shortLimits(kLimitMs));
        LogLines logs(NATTraver::logLevelDebug);
        RelayWorld world("5.0.0");
        row.arrange(world);
        Reports reports;
        {
            CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 9);
            if (row.knowVersion) {
                link.setPeerVersion("5.0.0");
            }
            // The clock stands at the start until the attempt reports or,
            // never told the device's version, is bound; then at the limit.
            const uint64_t start = link.getStartTime();
            ASSERT_TRUE(stepHeldAt(link, start, [&] {
                return reports.count() > 0 || (!row.knowVersion && link.getState() == kRelayBound);
            }));
            if (reports.count() == 0) {
                ASSERT_TRUE(stepHeldAt(link, start + kLimitMs, [&] { return reports.count() > 0; }));
            }
            if (row.keep) {
                link.keepAgent();
            }
        }
        const Reports::Report r = reports.last();
        EXPECT_EQ(row.expect, r.result);
        EXPECT_EQ(kLinkRelay, r.linkType);
        if (row.expect == kLinkFailed) {
            EXPECT_EQ(9, r.info.localPort);
            EXPECT_FALSE(r.info.socket);
            EXPECT_NE(std::string::npos, logs.text().find(row.logLine));
        }
        if (std::string(row.name).find("fails at once") != std::string::npos) {
            EXPECT_EQ(std::string::npos, logs.text().find("timeout"))
                << "the error answer, not the limit, ended it";
        }
        if (std::string(row.name).find("401") != std::string::npos) {
            int agentRequests = 0;
            std::set<int> cseqs;
            for (const auto& req : world.relay.requests()) {
                if (req.path == "/relay/agent") {
                    ++agentRequests;
                    cseqs.insert(req.cseq);
                }
            }
            EXPECT_GE(agentRequests, 2);
            EXPECT_EQ(1u, cseqs.size());
        }

        EXPECT_EQ(row.unbound, world.relay.waitForRequests("/relay/unbind/", 1, row.unbound ? kWaitMs : 50));
        if (row.unbound) {
            const std::vector<CRelayStandIn::Request> all = world.relay.requests();
            const auto bind = std::find_if(all.begin(), all.end(), [](const CRelayStandIn::Request& q) {
                return q.path.rfind("/relay/start/", 0) == 0;
            });
            ASSERT_NE(all.end(), bind);
            EXPECT_EQ("/relay/unbind/" + bind->target, all.back().path) << "the bound agent's token";
            EXPECT_EQ("KVGET", all.back().method);
        }
        if (row.released) {
            EXPECT_TRUE(Testing::waitFor([&] { return world.relay.agentsHeld() == 0; }))
                << "the relay server let the agent go";
        }
        EXPECT_FALSE(world.relay.waitForRequests("/relay/unbind/", 2, 0)) << "one unbind";
    }
}

} // namespace
} // namespace Korvel::Tou

namespace Korvel::Tou {
namespace {

// Answers are dispatched by the sequence number of a pending request, once:
// a second copy finds nothing pending and changes nothing.
TEST(LinkThroughRelay, DuplicateAnswerIsTakenOnce)
{
    LimitsScope scope(shortLimits(10000));
    LogLines logs(NATTraver::logLevelDebug);
    LinkTest::Endpoint signalling, relayServer;
    P2PConfig server;
    server.serverAddress = "127.0.0.1";
    server.serverPort = signalling.port();
    Reports reports;
    CP2PLinkThroughRelay link("D1", server, reports.handler(), 0, 3);
    const uint64_t start = link.getStartTime();
    link.heartbeat(start + 10);
    LinkTest::Endpoint::Datagram request;
    ASSERT_TRUE(signalling.receive(request, kWaitMs));
    Testing::WireMessage msg;
    ASSERT_TRUE(Testing::parseWire(request.bytes, msg));
    EXPECT_EQ("/online/relay", msg.path);
    const std::string answer = Testing::wireAnswer(
        msg.cseq, 200, "OK",
        Testing::wireBody({{"Address", "127.0.0.1:" + std::to_string(relayServer.port())}}));
    signalling.sendTo(request.ip, request.port, answer);
    signalling.sendTo(request.ip, request.port, answer);
    // A step reads one datagram; the clock stands still, so nothing is resent.
    ASSERT_TRUE(stepHeldAt(link, start + 20, [&] { return link.getState() == kRelayAgentStart; }))
        << "the first copy moved the attempt on";
    ASSERT_TRUE(stepHeldAt(link, start + 20, [&] {
        return logs.text().find("recv retran message, [200, OK]!\n") != std::string::npos;
    })) << "the second copy was read";
    EXPECT_EQ(kRelayAgentStart, link.getState());
    LinkTest::Endpoint::Datagram agentRequest;
    ASSERT_TRUE(relayServer.receive(agentRequest, kWaitMs));
    EXPECT_NE(std::string::npos, agentRequest.bytes.find("KVGET /relay/agent HTTP/1.1"));
    EXPECT_FALSE(relayServer.receive(agentRequest, 20)) << "one request, not one per copy";
    EXPECT_EQ(0u, reports.count());
}

// The relay server lets an agent go when asked with its token; the request
// goes only once an agent was asked for, and the copies name what was learned.
TEST(LinkThroughRelay, UnbindAsksTheRelayServerWithTheAgentsToken)
{
    LimitsScope scope(shortLimits(10000));
    RelayWorld world("5.0.0");
    Reports reports;
    auto link = std::make_unique<CP2PLinkThroughRelay>("D1", world.server, reports.handler(), 0, 4);
    RelayAgentInfo agent;
    EXPECT_FALSE(link->unbind()) << "no agent asked for yet";
    EXPECT_FALSE(link->getRelayAgentInfo(agent));
    link->setPeerVersion("5.0.0");
    ASSERT_TRUE(runUntilReported(*link, reports));
    ASSERT_EQ(kLinkSucceeded, reports.last().result);
    EXPECT_EQ(1u, world.relay.agentsHeld());

    ASSERT_TRUE(link->getRelayAgentInfo(agent));
    const std::string agentText = agent.host + ":" + std::to_string(agent.port);
    EXPECT_EQ(agentText, Testing::wireBodyValue(world.signalling.requests("/device/D1/relay-channel")[0].body,
                                                "agentAddr"));
    RelayAgentInfo relayServer, mapped;
    ASSERT_TRUE(link->getRelaySvrAddr(relayServer));
    EXPECT_EQ(world.relay.address(), relayServer.host + ":" + std::to_string(relayServer.port));
    EXPECT_FALSE(link->getMappedAddress(mapped)) << "this attempt never learns a mapped address";

    link->keepAgent(); // only this explicit request lets the agent go
    ASSERT_TRUE(link->unbind());
    ASSERT_TRUE(world.relay.waitForRequests("/relay/unbind/", 1, kWaitMs));
    const CRelayStandIn::Request unbind = world.relay.requests().back();
    EXPECT_EQ("server", unbind.target);
    EXPECT_EQ("KVGET", unbind.method);
    EXPECT_EQ("/relay/unbind/" + agent.token, unbind.path);
    EXPECT_EQ("", unbind.body);
    EXPECT_TRUE(Testing::waitFor([&] { return world.relay.agentsHeld() == 0; }));
    link.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(world.relay.waitForRequests("/relay/unbind/", 2, 0)) << "a kept agent is not unbound again";
}

} // namespace
} // namespace Korvel::Tou

namespace Korvel::Tou {
namespace {

// Once the relay server granted an agent, every later step can still go
// wrong: the bind at the agent, the device's answer to the channel request,
// the ICE check. Each ends the attempt as failed (an error answer at once,
// silence at the limit, never as a success or not at all), and the agent it
// was granted is let go as the attempt ends.
TEST(LinkThroughRelay, FailureAfterTheAgentWasGrantedIsReportedAndLetsTheAgentGo)
{
    struct Row
    {
        const char* name;
        void (*arrange)(RelayWorld&);
        const char* version; // as the direct attempt reported it
        const char* logLine;
        // The state silence holds it in until the limit; kAnswered: an
        // error answer (or the check's own end) ends it, not the limit.
        int waitsIn;
    };
    constexpr int kAnswered = -1;
    const Row rows[] = {
        {"bind refused by the agent", [](RelayWorld& w) { w.relay.setBindStatus(500); }, "5.0.0",
         "resp code:[500][Bind Refused]\n", kAnswered},
        {"bind unanswered", [](RelayWorld& w) { w.relay.setBindStatus(-1); }, "5.0.0",
         "wait relay start config timeout!!!\n", kRelayBindSent},
        {"relay-channel refused by the device",
         [](RelayWorld& w) { w.signalling.setAnswer("/device/D1/relay-channel", 503, "Device Busy"); },
         "5.0.0", "resp code:[503][Device Busy]\n", kAnswered},
        {"relay-channel unanswered",
         [](RelayWorld& w) { w.signalling.setAnswer("/device/D1/relay-channel", 0, ""); }, "5.0.0",
         "relay bind token timeout!!!\n", kRelayIceWaitConfig},
        {"p2p-channel refused by the device",
         [](RelayWorld& w) { w.signalling.setAnswer("/device/D1/p2p-channel", 404, "No Device"); }, "",
         "resp code:[404][No Device]\n", kAnswered},
        {"ICE check toward an address nobody answers on",
         [](RelayWorld& w) {
             w.signalling.setAnswer("/device/D1/p2p-channel", 200, "OK",
                                    Testing::wireBody({{"PubAddr", "127.0.0.1:9"}}));
         },
         "", "CRelayChannel::onIce ICE check fail!\n", kAnswered},
    };
    constexpr uint32_t kLimitMs = 2500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LinkThroughLimits limits = shortLimits(kLimitMs);
        limits.relayIceMs = 1000;
        LimitsScope scope(limits);
        LogLines logs(NATTraver::logLevelDebug);
        RelayWorld world(row.version);
        row.arrange(world);
        Reports reports;
        {
            CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 9);
            link.setPeerVersion(row.version);
            // The clock stands at the start until an answer ends the attempt
            // or silence holds it, its bind read by the agent.
            uint64_t now = link.getStartTime();
            ASSERT_TRUE(stepHeldAt(link, now, [&] {
                return reports.count() > 0 || (row.waitsIn != kAnswered && link.getState() == row.waitsIn &&
                                               world.relay.waitForRequests("/relay/start/", 1, 0));
            })) << "the attempt ended without a word";
            if (row.waitsIn != kAnswered) {
                now += kLimitMs - 1;
                for (int i = 0; i < 3; ++i) {
                    link.heartbeat(now);
                }
                EXPECT_EQ(0u, reports.count()) << "silence ends nothing before the limit";
                ASSERT_TRUE(stepHeldAt(link, ++now, [&] { return reports.count() > 0; }))
                    << "silence ends it at the limit";
            }
            // It keeps telling the same outcome.
            link.heartbeat(now);
            link.heartbeat(now);
        }
        ASSERT_GE(reports.count(), 3u);
        for (const Reports::Report& r : reports.all) {
            EXPECT_EQ(kLinkFailed, r.result);
            EXPECT_EQ(kLinkRelay, r.linkType);
            EXPECT_EQ(9, r.info.localPort);
            EXPECT_FALSE(r.info.socket);
        }
        EXPECT_NE(std::string::npos, logs.text().find(row.logLine)) << logs.text();
        if (row.waitsIn == kAnswered) {
            EXPECT_EQ(std::string::npos, logs.text().find("timeout")) << "the error, not the limit, ended it";
        }
        ASSERT_TRUE(world.relay.waitForRequests("/relay/unbind/", 1, kWaitMs)) << "the agent is let go";
        const std::vector<CRelayStandIn::Request> all = world.relay.requests();
        const auto bind = std::find_if(all.begin(), all.end(),
                                       [](const CRelayStandIn::Request& q) { return q.target != "server"; });
        const auto unbind = std::find_if(all.begin(), all.end(), [](const CRelayStandIn::Request& q) {
            return q.path.rfind("/relay/unbind/", 0) == 0;
        });
        ASSERT_NE(all.end(), bind) << "an agent was granted and asked to bind";
        EXPECT_EQ("/relay/unbind/" + bind->target, unbind->path) << "the granted agent's token";
        EXPECT_TRUE(Testing::waitFor([&] { return world.relay.agentsHeld() == 0; }));
    }
}

} // namespace
} // namespace Korvel::Tou

namespace Korvel::Tou {
namespace {

// The steps a relay attempt can be in once the relay server granted it an
// agent, each held there by a stand-in that stays silent.
enum class Step
{
    BindUnanswered,    // /relay/start/<token> sent to the agent, no answer
    ChannelUnanswered, // bound; the device was asked with relay-channel, no answer
    IceRunning,        // bound; p2p-channel (an old device's way) answered, the ICE check runs
};

const char* stepName(Step step)
{
    switch (step) {
    case Step::BindUnanswered:
        return "bind sent, unanswered";
    case Step::ChannelUnanswered:
        return "bound, relay-channel unanswered";
    case Step::IceRunning:
        return "bound, ICE check running";
    }
    return "?";
}

// The stand-ins and a device whose own path never opens: the direct attempt
// gets the device's answer (and with it the version the relay attempt waits
// for) but its check reaches nobody, so only the owner ends the relay attempt.
struct OwnerScene
{
    explicit OwnerScene(Step step) : step(step)
    {
        signalling.setRelayAddress(relay.address());
        CScriptedDevice::Options options;
        options.serverPort = signalling.port();
        options.version = step == Step::IceRunning ? "" : "5.0.0";
        options.advertise = "127.0.0.2:9";
        options.runChecks = false;
        device.reset(new CScriptedDevice(options));
        EXPECT_TRUE(device->ok());
        EXPECT_TRUE(Testing::waitFor([&] { return signalling.isDeviceRegistered("D1"); }));
        switch (step) {
        case Step::BindUnanswered:
            relay.setBindStatus(-1);
            break;
        case Step::ChannelUnanswered:
            signalling.setAnswer("/device/D1/relay-channel", 0, "");
            break;
        case Step::IceRunning:
            // Both attempts' checks go to a socket of the test that never answers.
            signalling.setAnswer(
                "/device/D1/p2p-channel", 200, "OK",
                Testing::wireBody({{"PubAddr", "127.0.0.1:" + std::to_string(iceTarget.port())}}));
            break;
        }
        server.serverAddress = "127.0.0.1";
        server.serverPort = signalling.port();
        server.passwordKey = "key";
        server.clientName = "client";
    }

    // True once the relay attempt is in the scene's step.
    bool reached()
    {
        switch (step) {
        case Step::BindUnanswered:
            return relay.waitForRequests("/relay/start/", 1, 0);
        case Step::ChannelUnanswered:
            return signalling.waitForRequests("/device/D1/relay-channel", 1, 0);
        case Step::IceRunning: {
            // The relay attempt's request is the one without a version; its
            // check comes from the same socket.
            uint16_t relayPort = 0;
            for (const auto& d : signalling.requestDatagrams("/device/D1/p2p-channel")) {
                CSignallingStandIn::Request r;
                if (CSignallingStandIn::parseRequest(d.bytes, r) &&
                    CSignallingStandIn::bodyValue(r.body, "version").empty()) {
                    relayPort = d.port;
                }
            }
            Endpoint::Datagram check;
            while (relayPort != 0 && iceTarget.receive(check, 1)) {
                if (check.port == relayPort) {
                    return true;
                }
            }
            return false;
        }
        }
        return false;
    }

    Step step;
    Endpoint iceTarget;
    Endpoint silentLan;
    CSignallingStandIn signalling;
    CRelayStandIn relay;
    std::unique_ptr<CScriptedDevice> device;
    P2PConfig server;
};

// How the owner ends the attempt.
enum class Owner
{
    DirectWins, // the direct attempt reports its path; the decision is made
    DelPort,    // the application deletes the mapping
    Release,    // the application releases the client
};

const char* ownerName(Owner owner)
{
    switch (owner) {
    case Owner::DirectWins:
        return "the direct path won";
    case Owner::DelPort:
        return "DelPort";
    case Owner::Release:
        return "Release";
    }
    return "?";
}

// Runs the scene's link-through until the step, ends it the owner's way and
// keeps whatever the owner still holds until after the checks.
class OwnedAttempt
{
public:
    OwnedAttempt(Owner owner, OwnerScene& scene) : m_owner(owner), m_scene(scene) {}
    ~OwnedAttempt() { finish(); }

    bool start()
    {
        if (m_owner == Owner::DirectWins) {
            m_holder.reset(new CProxyP2PClient(CProxyP2PClient::roleClient));
            m_holder->startClient(m_scene.server);
            // With a LAN attempt too, broadcasting to a socket of the test that stays silent.
            m_impl.reset(
                new CLinkThroughClientImpl(m_holder, m_scene.server, true, false, true, true, "D1", 7100, 0));
            return true;
        }
        m_handle = KVProxyClientInit("127.0.0.1", m_scene.signalling.port(), "key");
        if (m_handle == nullptr) {
            return false;
        }
        KVProxySetOption(m_handle, KVProxyOptionRelay, 1);
        m_port = 0;
        return KVProxyClientAddPort(m_handle, "D1", 554, &m_port) == 0;
    }

    bool runUntilStep(int limitMs)
    {
        return LinkTest::stepUntil(
            [&] {
                if (m_impl) {
                    m_impl->step();
                }
            },
            [&] { return m_scene.reached(); }, limitMs);
    }

    // Ends the attempt; the owner's thread must not be held up for long.
    void end()
    {
        switch (m_owner) {
        case Owner::DirectWins: {
            LinkThroughInfo info;
            info.localPort = 7100;
            m_impl->onP2PResult(kLinkSucceeded, &info, kLinkP2P);
            decided = !m_impl->step();
            LinkThroughInfo chosen;
            int type = -1;
            decided = decided && m_impl->getResult(chosen, type) == kLinkLinked && type == kLinkP2P;
            break;
        }
        case Owner::DelPort:
            KVProxyClientDelPort(m_handle, uint16_t(m_port));
            break;
        case Owner::Release:
            KVProxyClientRelease(m_handle);
            m_handle = nullptr;
            break;
        }
    }

    // Drops what the owner still held.
    void finish()
    {
        m_impl.reset();
        m_holder.reset();
        if (m_handle != nullptr) {
            KVProxyClientRelease(m_handle);
            m_handle = nullptr;
        }
    }

    bool decided = false;

private:
    Owner m_owner;
    OwnerScene& m_scene;
    Memory::TSharedPtr<CProxyP2PClient> m_holder;
    std::unique_ptr<CLinkThroughClientImpl> m_impl;
    CProxyClient* m_handle = nullptr;
    int m_port = 0;
};

// The port the relay attempt's own socket sends from, as the agent saw the bind.
uint16_t relayAttemptPort(const CRelayStandIn& relay)
{
    for (const CRelayStandIn::Request& q : relay.requests()) {
        if (q.path.rfind("/relay/start/", 0) == 0) {
            return q.fromPort;
        }
    }
    return 0;
}

std::string tokenOfBind(const CRelayStandIn& relay)
{
    for (const CRelayStandIn::Request& q : relay.requests()) {
        if (q.path.rfind("/relay/start/", 0) == 0) {
            return q.target;
        }
    }
    return "";
}

size_t unbindsOf(const CRelayStandIn& relay)
{
    const std::vector<CRelayStandIn::Request> all = relay.requests();
    return size_t(std::count_if(all.begin(), all.end(), [](const CRelayStandIn::Request& q) {
        return q.path.rfind("/relay/unbind/", 0) == 0;
    }));
}

// An attempt its owner ends after the relay server granted it an agent lets
// the agent go, once, whichever step it was in, as one that fails does: the
// relay server would otherwise hold the agent until its own timeout.
TEST(LinkThroughRelay, EndedByItsOwnerAfterTheAgentWasGrantedLetsTheAgentGoOnce)
{
    const Owner owners[] = {Owner::DirectWins, Owner::DelPort, Owner::Release};
    const Step steps[] = {Step::BindUnanswered, Step::ChannelUnanswered, Step::IceRunning};
    for (int round = 0; round < 3; ++round) {
        for (Owner owner : owners) {
            for (Step step : steps) {
                SCOPED_TRACE(std::string(ownerName(owner)) + " / " + stepName(step) + " / round " +
                             std::to_string(round));
                OwnerScene scene(step);
                LinkThroughLimits limits;
                // Nothing ends by itself while the scene runs.
                limits.signallingMs = 60000;
                limits.relayIceMs = 60000;
                limits.localMs = 60000;
                limits.broadcastAddress = "127.0.0.1";
                limits.broadcastPort = scene.silentLan.port();
                LimitsScope scope(limits);
                OwnedAttempt run(owner, scene);
                ASSERT_TRUE(run.start());
                ASSERT_TRUE(run.runUntilStep(kWaitMs)) << "the attempt never reached the step";
                const std::string token = tokenOfBind(scene.relay);
                ASSERT_NE("", token);
                const uint16_t relayPort = relayAttemptPort(scene.relay);
                ASSERT_FALSE(udpPortFree(relayPort));
                Endpoint::Datagram broadcast;
                const bool lan = owner == Owner::DirectWins;
                ASSERT_TRUE(!lan || scene.silentLan.receive(broadcast, kWaitMs)) << "the LAN attempt runs";
                EXPECT_EQ(1u, scene.relay.agentsHeld());
                EXPECT_EQ(0u, unbindsOf(scene.relay));
                const auto endStart = std::chrono::steady_clock::now();
                run.end();
                EXPECT_LT(std::chrono::steady_clock::now() - endStart, std::chrono::seconds(5))
                    << "the owner's thread is not held up";
                if (owner == Owner::DirectWins) {
                    EXPECT_TRUE(run.decided);
                }
                EXPECT_TRUE(scene.relay.waitForRequests("/relay/unbind/", 1, kWaitMs))
                    << "the agent is let go";
                for (const CRelayStandIn::Request& q : scene.relay.requests()) {
                    if (q.path.rfind("/relay/unbind/", 0) == 0) {
                        EXPECT_EQ("/relay/unbind/" + token, q.path) << "the granted agent's token";
                        EXPECT_EQ("server", q.target);
                    }
                }
                EXPECT_TRUE(Testing::waitFor([&] { return scene.relay.agentsHeld() == 0; }));
                // The attempts that lost close their sockets with the
                // decision, not when the last holder lets go.
                EXPECT_TRUE(LinkTest::stepUntil([] {}, [&] { return udpPortFree(relayPort); }, kWaitMs))
                    << "the relay attempt's socket is closed";
                if (lan) {
                    EXPECT_TRUE(
                        LinkTest::stepUntil([] {}, [&] { return udpPortFree(broadcast.port); }, kWaitMs))
                        << "the LAN attempt's socket is closed";
                }
                run.finish();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                EXPECT_EQ(1u, unbindsOf(scene.relay)) << "one unbind";
            }
        }
    }
}

// The bind's limit passes in one step and the failure is reported in the
// next: an attempt its owner drops in between holds an agent all the same.
TEST(LinkThroughRelay, DroppedBetweenTheBindsLimitAndItsReportLetsTheAgentGo)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LimitsScope scope(shortLimits(800));
        RelayWorld world("5.0.0");
        world.relay.setBindStatus(-1);
        Reports reports;
        {
            CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 9);
            link.setPeerVersion("5.0.0");
            // The limit that passes below is the bind's, not an earlier
            // step's on a host too loaded to get this far in time.
            ASSERT_TRUE(stepHeldAt(link, link.getStartTime(),
                                   [&] { return world.relay.waitForRequests("/relay/start/", 1, 0); }));
            ASSERT_TRUE(LinkTest::stepUntil([&] { link.heartbeat(Infra::monotonicMilliseconds()); },
                                            [&] { return link.getState() == kRelayGetRelayFail; }, kWaitMs));
            EXPECT_EQ(0u, reports.count()) << "the failure is not reported yet";
        }
        const std::string token = tokenOfBind(world.relay);
        ASSERT_NE("", token) << "the agent was granted and asked to bind";
        ASSERT_TRUE(world.relay.waitForRequests("/relay/unbind/", 1, kWaitMs)) << "the agent is let go";
        EXPECT_EQ("/relay/unbind/" + token, world.relay.requests().back().path);
        EXPECT_TRUE(Testing::waitFor([&] { return world.relay.agentsHeld() == 0; }));
        EXPECT_EQ(1u, unbindsOf(world.relay)) << "one unbind";
    }
}

// Once an attempt that asked `requests` times for an agent and was granted
// `granted` agents ended: every request went under one sequence number, and
// each agent, the bound one among them, was let go once and is held no more.
void expectEveryAgentLetGo(const CRelayStandIn& relay, size_t requests, size_t granted)
{
    std::set<int> agentCSeqs;
    size_t agentRequests = 0;
    for (const CRelayStandIn::Request& q : relay.requests()) {
        if (q.path == "/relay/agent") {
            ++agentRequests;
            agentCSeqs.insert(q.cseq);
        }
    }
    EXPECT_EQ(requests, agentRequests) << "the request and its copies";
    EXPECT_EQ(1u, agentCSeqs.size()) << "under one sequence number";
    EXPECT_TRUE(relay.waitForRequests("/relay/unbind/", granted, kWaitMs)) << "every agent granted is let go";
    std::set<std::string> unbound;
    for (const CRelayStandIn::Request& q : relay.requests()) {
        if (q.path.rfind("/relay/unbind/", 0) == 0) {
            unbound.insert(q.path.substr(std::string("/relay/unbind/").size()));
        }
    }
    EXPECT_EQ(granted, unbound.size()) << "one unbind for each agent";
    EXPECT_EQ(1u, unbound.count(tokenOfBind(relay))) << "the bound agent among them";
    EXPECT_TRUE(Testing::waitFor([&] { return relay.agentsHeld() == 0; }))
        << "an agent granted is still held";
    EXPECT_FALSE(relay.waitForRequests("/relay/unbind/", granted + 1, 100)) << "no agent is let go twice";
}

// The answer to /relay/agent comes after its resend went (a loaded host, a
// slow path): two copies under one sequence number, answered one after the
// other. However the relay server takes the copy, no agent is left held once
// the attempt ends: one that knows the copy answers with the agent it
// granted, and a second agent granted to the copy is let go by the attempt.
TEST(LinkThroughRelay, AgentRequestAnsweredAfterItsResendLeavesNoAgentHeld)
{
    struct Row
    {
        const char* name;
        bool agentPerCopy;
        size_t agentsGranted;
    };
    const Row rows[] = {
        {"the relay server knows the copy", false, 1},
        {"the relay server grants the copy an agent of its own", true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LimitsScope scope(shortLimits(800));
        RelayWorld world("5.0.0");
        world.relay.setBindStatus(-1);
        world.relay.setAgentPerCopy(row.agentPerCopy);
        world.relay.setServerPaused(true);
        LogLines logs(NATTraver::logLevelDebug);
        Reports reports;
        {
            CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 9);
            link.setPeerVersion("5.0.0");
            const uint64_t start = link.getStartTime();
            ASSERT_TRUE(stepHeldAt(link, start, [&] { return link.getState() == kRelayAgentStart; }));
            // The resend time passes with the first copy still unanswered.
            link.heartbeat(start + 150);
            link.heartbeat(start + 151);
            ASSERT_EQ(kRelayAgentStart, link.getState()) << "the copy went";
            world.relay.setServerPaused(false);
            // The first answer sends the bind, the second is taken as a late copy.
            ASSERT_TRUE(stepHeldAt(link, start + 151, [&] {
                return logs.text().find("recv retran message, [200, OK]!\n") != std::string::npos;
            }));
            // Read by the agent before the unbind as the attempt ends closes it.
            ASSERT_TRUE(stepHeldAt(link, start + 151,
                                   [&] { return world.relay.waitForRequests("/relay/start/", 1, 0); }));
            link.heartbeat(start + 800);
            ASSERT_EQ(kRelayGetRelayFail, link.getState()) << "the bind's limit passed";
        }
        expectEveryAgentLetGo(world.relay, 2, row.agentsGranted);
    }
}

// The first /relay/agent is answered last, with an agent of its own: after
// its resend's answer was taken, or after a 401 to the resend and the answer
// to the retry that followed. The resend and the retry after a 401 go under
// the first request's sequence number, so the attempt knows the late answer
// as one to its request and lets its agent go; none stays held.
TEST(LinkThroughRelay, FirstAgentRequestAnsweredLastLeavesNoAgentHeld)
{
    struct Row
    {
        const char* name;
        bool unauthorizedOnce;
        size_t agentRequests;
    };
    const Row rows[] = {
        {"after the resend's answer", false, 2},
        {"after a 401 to the resend and the retry's answer", true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LimitsScope scope(shortLimits(800));
        RelayWorld world("5.0.0");
        world.relay.setBindStatus(-1);
        world.relay.setAgentPerCopy(true);
        world.relay.setHoldFirstAgentAnswer(true);
        world.relay.setUnauthorizedOnce(row.unauthorizedOnce);
        LogLines logs(NATTraver::logLevelDebug);
        Reports reports;
        {
            CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 9);
            link.setPeerVersion("5.0.0");
            const uint64_t start = link.getStartTime();
            ASSERT_TRUE(
                stepHeldAt(link, start, [&] { return world.relay.waitForRequests("/relay/agent", 1, 0); }));
            // The resend time passes with the first answer held.
            link.heartbeat(start + 150);
            link.heartbeat(start + 151);
            ASSERT_EQ(kRelayAgentStart, link.getState()) << "the copy went";
            ASSERT_TRUE(stepHeldAt(link, start + 151, [&] { return link.getState() == kRelayBindSent; }))
                << "the copy's (or the retry's) agent was taken";
            // Read by the agent before the unbinds close it.
            ASSERT_TRUE(stepHeldAt(link, start + 151,
                                   [&] { return world.relay.waitForRequests("/relay/start/", 1, 0); }));
            ASSERT_TRUE(world.relay.releaseHeldAgentAnswer());
            ASSERT_TRUE(stepHeldAt(link, start + 151, [&] {
                return logs.text().find("recv retran message, [200, OK]!\n") != std::string::npos;
            })) << "the first request's answer was read";
            link.heartbeat(start + 800);
            ASSERT_EQ(kRelayGetRelayFail, link.getState()) << "the bind's limit passed";
        }
        expectEveryAgentLetGo(world.relay, row.agentRequests, 2);
    }
}

// The relay server granted an agent (its answer has a token) but named it by
// a host text the bind target cannot hold: the attempt fails at once and
// lets that agent go, once, as any agent it does not keep; none stays held.
// A host of 127 characters still fits: the attempt takes the agent and goes
// on to the bind, which fails at its limit (the name resolves nowhere), and
// lets the agent go as it ends. Each name is one label longer than 63
// characters, which the resolver refuses without asking any server.
TEST(LinkThroughRelay, AgentNamedByAHostTooLongForTheBindIsLetGo)
{
    struct Row
    {
        size_t hostLength;
        bool taken;          // the attempt took the agent and went on to the bind
        const char* logLine; // what ended it
    };
    const Row rows[] = {
        {127, true, "wait relay start config timeout!!!\n"},
        {128, false, "resp code:[200][agent address too long]\n"},
        {300, false, "resp code:[200][agent address too long]\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("a host of " + std::to_string(row.hostLength) + " characters");
        LimitsScope scope(shortLimits(800));
        LogLines logs(NATTraver::logLevelDebug);
        RelayWorld world("5.0.0");
        const std::string host(row.hostLength, 'a');
        world.relay.setAgentHost(host);
        Reports reports;
        {
            CP2PLinkThroughRelay link("D1", world.server, reports.handler(), 0, 9);
            link.setPeerVersion("5.0.0");
            const uint64_t start = link.getStartTime();
            ASSERT_TRUE(stepHeldAt(link, start, [&] {
                return link.getState() == kRelayBindSent || reports.count() > 0;
            })) << "the agent's answer was taken";
            RelayAgentInfo agent;
            ASSERT_EQ(row.taken, link.getRelayAgentInfo(agent));
            if (row.taken) {
                EXPECT_EQ(host, agent.host) << "taken whole";
            }
            ASSERT_TRUE(stepHeldAt(link, start + 800, [&] { return reports.count() > 0; }));
            EXPECT_EQ(kLinkFailed, reports.last().result);
        }
        EXPECT_NE(std::string::npos, logs.text().find(row.logLine)) << logs.text();
        EXPECT_TRUE(world.relay.waitForRequests("/relay/unbind/", 1, kWaitMs)) << "the agent is let go";
        EXPECT_TRUE(Testing::waitFor([&] { return world.relay.agentsHeld() == 0; }))
            << "the unbind named the granted agent";
        EXPECT_FALSE(world.relay.waitForRequests("/relay/unbind/", 2, 100)) << "one unbind";
    }
}

} // namespace
} // namespace Korvel::Tou
