#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "LogLines.h"
#include "korvel/tou/linkthrough/P2PLinkThroughClient.h"
#include "korvel/tou/linkthrough/P2PLinkThroughRelay.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"

namespace Korvel::Tou {
namespace {

using LinkTest::expectCheckRunsFor;
using LinkTest::Endpoint;
using LinkTest::LimitsScope;
using LinkTest::Reports;

// The limits every attempt runs with unless a test moves them; no test leaves
// them moved, so these are the program's own.
TEST(LinkThroughLimits, ProgramDefaults)
{
    const LinkThroughLimits limits = getLinkThroughLimits();
    EXPECT_EQ("255.255.255.255", limits.broadcastAddress);
    EXPECT_EQ(28591, limits.broadcastPort);
    EXPECT_EQ(10000u, limits.signallingMs);
    EXPECT_EQ(2000u, limits.localMs);
    EXPECT_EQ(6000u, limits.relayIceMs);
    EXPECT_EQ(2000u, limits.directIceMs);
}

// A direct attempt with the program's limits, nobody answering its
// p2p-channel request: still waiting 10000 ms after its creation, failed the
// first step after. Stepped in the attempt's own time.
TEST(LinkThroughLimits, DirectAttemptGivesUpJustAfterTenSeconds)
{
    LimitsScope scope(getLinkThroughLimits());
    Endpoint silent;
    Memory::TSharedPtr<CProxyP2PClient> holder(new CProxyP2PClient(CProxyP2PClient::roleClient));
    P2PConfig config;
    config.serverAddress = "127.0.0.1";
    config.serverPort = silent.port();
    config.passwordKey = "key";
    config.clientName = "client";
    holder->startClient(config);
    Reports reports;
    CP2PLinkThroughClient link(holder, "D1", reports.handler(), PeerVersionHandler(), false, 77, 0);
    NATTraver::StunClientConfig stun{};
    std::strcpy(stun.server, "127.0.0.1");
    link.setStunConfig(stun);
    const uint64_t start = link.getStartTime();
    for (uint64_t t = 0; t <= 10000; t += 10) {
        link.heartbeat(start + t);
    }
    EXPECT_EQ(0u, reports.count()) << "no failure while the 10000 ms last";
    link.heartbeat(start + 10001);
    ASSERT_EQ(1u, reports.count());
    EXPECT_EQ(kLinkFailed, reports.last().result);
    EXPECT_EQ(77, reports.last().info.localPort);
}

// The client's direct attempt, showing the configuration it hands its ICE agent.
class CDirectCheckProbe : public CP2PLinkThroughClient
{
public:
    CDirectCheckProbe(const Memory::TSharedPtr<CProxyP2PClient>& holder, const LinkResultHandler& result)
        : CP2PLinkThroughClient(holder, "D1", result, PeerVersionHandler(), false, 77, 0)
    {
    }
    NATTraver::IceAgentConfig checkConfig()
    {
        Infra::CMutexGuard guard(m_mutex);
        return m_peerConfig;
    }
};

// The client's direct check runs for directIceMs, whatever the other limits
// say: still checking at the figure, timed out 1 ms after it. Each row puts
// the other limits on both sides of it, so a limit read from another field
// ends the check too early or too late.
TEST(LinkThroughLimits, ClientDirectCheckRunsForTheDirectIceLimit)
{
    struct Row
    {
        uint32_t directIceMs, localMs, relayIceMs, signallingMs;
    };
    const Row rows[] = {{3000, 1500, 4500, 9000}, {1500, 3000, 700, 9000}};
    for (const Row& row : rows) {
        SCOPED_TRACE("direct check " + std::to_string(row.directIceMs) + " ms");
        LinkThroughLimits limits = getLinkThroughLimits();
        limits.directIceMs = row.directIceMs;
        limits.localMs = row.localMs;
        limits.relayIceMs = row.relayIceMs;
        limits.signallingMs = row.signallingMs;
        LimitsScope scope(limits);
        Endpoint silent;
        Memory::TSharedPtr<CProxyP2PClient> holder(new CProxyP2PClient(CProxyP2PClient::roleClient));
        Reports reports;
        CDirectCheckProbe link(holder, reports.handler());
        NATTraver::StunClientConfig stun{};
        std::strcpy(stun.server, "127.0.0.1");
        link.setStunConfig(stun);
        ASSERT_TRUE(link.startStun(false));
        NATTraver::IceAgentConfig peer{};
        std::strcpy(peer.entries[0].host, "127.0.0.1");
        peer.entries[0].port = silent.port();
        peer.count = 1;
        link.setPeerCandidateAddr(peer);
        ASSERT_TRUE(link.startIce(false));
        const NATTraver::IceAgentConfig config = link.checkConfig();
        EXPECT_EQ(row.directIceMs, config.timeoutMs);

        expectCheckRunsFor(config, row.directIceMs);
    }
}

// A relay attempt with the program's limits, one of its four requests left
// unanswered: that request goes out again under its sequence number at
// doubling gaps, and 10000 ms after creation the attempt gives up through
// that step's failure state.
TEST(LinkThroughLimits, RelayAttemptResendsAnUnansweredStepAndFailsAtTenSeconds)
{
    struct Row
    {
        const char* path;   // the request left unanswered
        const char* reason; // the step's own log line
        const char* failed; // the failure state as the report names it
    };
    const Row rows[] = {
        {"/online/relay", "wait relay config timeout!!!\n", "[3:relay channel GetRelayFail]"},
        {"/relay/agent", "wait relay agent timeout!!!\n", "[6:relay channel AgentFail]"},
        {"/relay/start/tok", "wait relay start config timeout!!!\n", "[3:relay channel GetRelayFail]"},
        {"/device/D1/relay-channel", "relay bind token timeout!!!\n", "[19:relay channel IceFail]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        LimitsScope scope(getLinkThroughLimits());
        LogLines logs(NATTraver::logLevelDebug);
        Endpoint signalling, relay;
        P2PConfig server;
        server.serverAddress = "127.0.0.1";
        server.serverPort = signalling.port();
        Reports reports;
        CP2PLinkThroughRelay link("D1", server, reports.handler(), 0, 5);
        link.setPeerVersion("5.0.0");
        const std::string relayAt = "127.0.0.1:" + std::to_string(relay.port());
        // Every step but the row's is answered as soon as it is sent.
        auto answerFor = [&](const std::string& path) -> std::string {
            if (path == "/online/relay") {
                return Testing::wireBody({{"Address", relayAt}});
            }
            if (path == "/relay/agent") {
                return Testing::wireBody({{"Agent", relayAt}, {"Token", "tok"}});
            }
            return std::string();
        };
        const std::set<int> waiting = {kRelayGetRelayStart, kRelayAgentStart, kRelayBindSent,
                                       kRelayIceWaitConfig};
        std::vector<uint64_t> sendTimes;
        std::set<int> cseqs;
        const uint64_t start = link.getStartTime();
        uint64_t reportedAt = 0;
        for (uint64_t t = 0; reportedAt == 0 && t <= 10100; t += 10) {
            const int before = link.getState();
            link.heartbeat(start + t);
            if (reports.count() != 0) {
                reportedAt = t;
            }
            // A request went out when the attempt entered a waiting state.
            if (before == link.getState() || waiting.count(link.getState()) == 0) {
                continue;
            }
            Endpoint& to = link.getState() == kRelayGetRelayStart || link.getState() == kRelayIceWaitConfig
                               ? signalling
                               : relay;
            Endpoint::Datagram d;
            ASSERT_TRUE(to.receive(d, 2000));
            Testing::WireMessage msg;
            ASSERT_TRUE(Testing::parseWire(d.bytes, msg));
            if (msg.path == row.path) {
                sendTimes.push_back(t);
                cseqs.insert(msg.cseq);
            } else {
                to.sendTo(d.ip, d.port, Testing::wireAnswer(msg.cseq, 200, "OK", answerFor(msg.path)));
                std::this_thread::sleep_for(std::chrono::milliseconds(5)); // loopback delivery
            }
        }
        ASSERT_EQ(1u, reports.count());
        EXPECT_EQ(10010u, reportedAt) << "failed in the first step after 10000 ms";
        EXPECT_EQ(kLinkFailed, reports.last().result);
        EXPECT_EQ(5, reports.last().info.localPort);
        EXPECT_NE(std::string::npos, logs.text().find(row.reason));
        EXPECT_NE(std::string::npos, logs.text().find(row.failed));
        // Each gap: the interval, the step that sees it due and the step that sends.
        ASSERT_EQ(7u, sendTimes.size());
        uint64_t interval = 100;
        for (size_t i = 1; i < sendTimes.size(); ++i, interval *= 2) {
            EXPECT_EQ(interval + 20, sendTimes[i] - sendTimes[i - 1]) << "resend " << i;
        }
        EXPECT_EQ(1u, cseqs.size()) << "every resend keeps the sequence number";
    }
}

} // namespace
} // namespace Korvel::Tou
