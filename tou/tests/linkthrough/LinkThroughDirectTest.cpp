#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "LinkTestSupport.h"
#include "LogLines.h"
#include "device/ScriptedDevice.h"
#include "korvel/tou/linkthrough/P2PLinkThroughClient.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "signalling/SignallingStandIn.h"

namespace Korvel::Tou {
namespace {

using LinkTest::Endpoint;
using LinkTest::LimitsScope;
using LinkTest::Reports;
using Testing::CScriptedDevice;
using Testing::CSignallingStandIn;
using Testing::WireMessage;

// The versions the direct attempt reported.
struct Versions
{
    std::mutex lock;
    std::vector<std::string> seen;
    void onVersion(const std::string& v)
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(v);
    }
    PeerVersionHandler handler() { return PeerVersionHandler(&Versions::onVersion, this); }
};

Memory::TSharedPtr<CProxyP2PClient> onlineHolder(uint16_t serverPort)
{
    Memory::TSharedPtr<CProxyP2PClient> holder(new CProxyP2PClient(CProxyP2PClient::roleClient));
    P2PConfig config;
    config.serverAddress = "127.0.0.1";
    config.serverPort = serverPort;
    config.passwordKey = "key";
    config.clientName = "client";
    holder->startClient(config);
    return holder;
}

struct DirectAttempt
{
    DirectAttempt(const Memory::TSharedPtr<CProxyP2PClient>& holder, bool portGuess = false)
        : link(holder, "D1", reports.handler(), versions.handler(), portGuess, 4242, 0)
    {
        NATTraver::StunClientConfig stun{};
        std::strcpy(stun.server, "127.0.0.1");
        link.setStunConfig(stun);
    }
    bool runUntilReported(int limitMs)
    {
        return LinkTest::stepUntil([this] { link.heartbeat(); }, [this] { return reports.count() > 0; },
                                   limitMs);
    }

    Reports reports;
    Versions versions;
    CP2PLinkThroughClient link;
};

LinkThroughLimits limits(uint32_t signallingMs)
{
    LinkThroughLimits l;
    l.signallingMs = signallingMs;
    return l;
}

// Nobody answers: the request carries this side's inverted addresses and no
// public one, goes out again under the same CSeq with doubling gaps, and the
// attempt reports its failure once its limit has passed. Stepped in the
// attempt's own time: a send is seen as the step from Stun Sucess to Wait Ice.
TEST(LinkThroughDirect, RequestContentResendScheduleAndFailureAtTheLimit)
{
    LimitsScope scope(limits(1600));
    NATTraver::Address::setLocalIPOverride({"192.0.2.5"});
    CSignallingStandIn signalling;
    signalling.setSwallowForwarding(true);
    DirectAttempt attempt(onlineHolder(signalling.port()));
    const uint64_t start = attempt.link.getStartTime();
    std::vector<uint64_t> sendTimes;
    uint64_t t = 0;
    while (attempt.reports.count() == 0 && t <= 3000) {
        t += 10;
        const int before = attempt.link.getState();
        attempt.link.heartbeat(start + t);
        if (before == kDirectStunSucess && attempt.link.getState() == kDirectWaitIce) {
            sendTimes.push_back(t);
        }
    }
    ASSERT_EQ(1u, attempt.reports.count());
    EXPECT_EQ(1610u, t) << "the first step past the limit reports";
    const Reports::Report r = attempt.reports.last();
    EXPECT_EQ(kLinkFailed, r.result);
    EXPECT_EQ(kLinkP2P, r.linkType);
    EXPECT_EQ(4242, r.info.localPort);
    EXPECT_FALSE(r.info.socket);
    // Each gap is the interval plus the step that sees it due and the step that sends.
    ASSERT_EQ(5u, sendTimes.size());
    int interval = 100;
    for (size_t i = 1; i < sendTimes.size(); ++i, interval *= 2) {
        EXPECT_EQ(uint64_t(interval + 20), sendTimes[i] - sendTimes[i - 1]) << "send " << i;
    }

    ASSERT_TRUE(signalling.waitForRequests("/device/D1/p2p-channel", 5, 2000));
    const auto sent = signalling.requestDatagrams("/device/D1/p2p-channel");
    const std::string& first = sent[0].bytes;
    EXPECT_EQ(0u, first.find("KVPOST /device/D1/p2p-channel HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, first.find("Authorization: WSSE profile=\"UsernameToken\""));
    EXPECT_NE(std::string::npos, first.find("Username=\"client\""));
    EXPECT_NE(std::string::npos, first.find("Content-Type: \r\n"));
    WireMessage msg;
    ASSERT_TRUE(Testing::parseWire(first, msg));
    EXPECT_EQ("true", Testing::wireBodyValue(msg.body, "IpEncrpt"));
    EXPECT_EQ("5.0.0", Testing::wireBodyValue(msg.body, "version"));
    EXPECT_TRUE(std::regex_match(Testing::wireBodyValue(msg.body, "Identify"),
                                 std::regex("([0-9a-f]{1,2} ){7}[0-9a-f]{1,2}")));
    NATTraver::Address own;
    attempt.link.getSocket()->getSockName(own);
    EXPECT_EQ("63.255.253.250:" + std::to_string(own.getPort()),
              Testing::wireBodyValue(msg.body, "LocalAddr"));
    EXPECT_EQ(std::string::npos, msg.body.find("PubAddr"));
    for (const auto& d : sent) {
        WireMessage resent;
        ASSERT_TRUE(Testing::parseWire(d.bytes, resent));
        EXPECT_EQ(msg.cseq, resent.cseq) << "resends keep the sequence number";
    }
}

// A 100 answer puts the pending resend a whole interval after it. Stepped in
// the attempt's own time.
TEST(LinkThroughDirect, TryingAnswerDelaysTheResend)
{
    LimitsScope scope(limits(3000));
    Endpoint server;
    DirectAttempt attempt(onlineHolder(server.port()));
    const uint64_t start = attempt.link.getStartTime();
    attempt.link.heartbeat(start + 10);
    attempt.link.heartbeat(start + 20); // the first send
    Endpoint::Datagram request;
    ASSERT_TRUE(server.receive(request, 1000));
    WireMessage msg;
    ASSERT_TRUE(Testing::parseWire(request.bytes, msg));
    uint64_t t = 20;
    while (t < 90) {
        attempt.link.heartbeat(start + (t += 10));
    }
    server.sendTo(request.ip, request.port, Testing::wireAnswer(msg.cseq, 100, "Trying"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // loopback delivery
    const uint64_t handledAt = (t += 10);
    attempt.link.heartbeat(start + handledAt);
    uint64_t resentAt = 0;
    while (resentAt == 0 && t < 1000) {
        const int before = attempt.link.getState();
        attempt.link.heartbeat(start + (t += 10));
        if (before == kDirectStunSucess && attempt.link.getState() == kDirectWaitIce) {
            resentAt = t;
        }
    }
    EXPECT_EQ(handledAt + 120, resentAt) << "without the 100 it would have gone at 140";
}

// The device's answer decides how the check runs: with its version the
// check bytes are inverted, and a device that checks otherwise is not found.
TEST(LinkThroughDirect, DeviceAnswerLeadsToTheCheck)
{
    struct Row
    {
        const char* name;
        std::string version;
        int invertChecks;
        int expect;
    };
    for (const Row& row :
         {Row{"current device", "5.0.0", -1, kLinkSucceeded}, Row{"old device", "", -1, kLinkSucceeded},
          Row{"device checks without inversion", "5.0.0", 0, kLinkFailed}}) {
        SCOPED_TRACE(row.name);
        // A check that finds its peer ends as soon as it does: those rows get
        // limits no busy machine reaches. The row that must not find it runs
        // into the usual ones.
        const bool found = row.expect == kLinkSucceeded;
        const uint32_t checkMs = found ? 20000 : 2000;
        LinkThroughLimits l = limits(found ? 20000 : 10000);
        l.directIceMs = checkMs;
        LimitsScope scope(l);
        CSignallingStandIn signalling;
        CScriptedDevice::Options options;
        options.serverPort = signalling.port();
        options.version = row.version;
        options.invertChecks = row.invertChecks;
        options.iceTimeoutMs = checkMs;
        CScriptedDevice device(options);
        ASSERT_TRUE(device.ok());
        ASSERT_TRUE(Testing::waitFor([&] { return signalling.isDeviceRegistered("D1"); }));
        DirectAttempt attempt(onlineHolder(signalling.port()));
        ASSERT_TRUE(attempt.runUntilReported(60000));
        const Reports::Report r = attempt.reports.last();
        EXPECT_EQ(row.expect, r.result);
        {
            std::lock_guard<std::mutex> guard(attempt.versions.lock);
            ASSERT_FALSE(attempt.versions.seen.empty());
            EXPECT_EQ(row.version, attempt.versions.seen.front());
        }
        if (row.expect != kLinkSucceeded) {
            EXPECT_EQ(kDirectIceFail, attempt.link.getState());
            continue;
        }
        EXPECT_EQ(device.linkPort(), r.info.connection.remote.port);
        EXPECT_EQ(row.version, r.info.peerVersion);
        EXPECT_EQ(attempt.link.getSocket().rawPointer(), r.info.socket.rawPointer());
        EXPECT_TRUE(LinkTest::echoesThrough(r.info, "direct"));
    }
}

} // namespace
} // namespace Korvel::Tou

namespace Korvel::Tou {
namespace {

// Only the device's local addresses are inverted on the wire, and only when it says so.
TEST(LinkThroughDirect, LocalCandidatesAreTurnedBackWhenTheAnswerSaysTheyAreInverted)
{
    struct Row
    {
        const char* name;
        BodyMap body;
        std::vector<std::string> hosts;
    };
    const Row rows[] = {
        {"inverted",
         {{"IpEncrpt", "true"},
          {"LocalAddr", "63.255.253.250,128.255.255.254:5000"},
          {"PubAddr", "203.0.113.9:6000"}},
         {"192.0.2.5", "127.0.0.1", "203.0.113.9"}},
        {"plain",
         {{"LocalAddr", "192.0.2.5:5000"}, {"PubAddr", "203.0.113.9:6000"}},
         {"192.0.2.5", "203.0.113.9"}},
        {"no local addresses", {{"IpEncrpt", "true"}, {"PubAddr", "203.0.113.9:6000"}}, {"203.0.113.9"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NATTraver::IceAgentConfig peer{};
        ASSERT_TRUE(CP2PMessageParser::parseCandidateAddr(row.body, peer));
        CP2PLinkThroughClient::decodeLocalCandidates(row.body, peer);
        ASSERT_EQ(int(row.hosts.size()), peer.count);
        for (size_t i = 0; i < row.hosts.size(); ++i) {
            EXPECT_EQ(row.hosts[i], peer.entries[i].host);
        }
    }
}

} // namespace
} // namespace Korvel::Tou
