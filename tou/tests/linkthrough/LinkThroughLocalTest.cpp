#include <gtest/gtest.h>

#include <set>

#include "LinkTestSupport.h"
#include "device/ScriptedDevice.h"
#include "korvel/tou/linkthrough/P2PLinkThroughLocal.h"

namespace Korvel::Tou {
namespace {

using LinkTest::Endpoint;
using LinkTest::LimitsScope;
using LinkTest::Reports;
using Testing::WireMessage;

LinkThroughLimits limitsFor(const std::string& address, uint16_t port)
{
    LinkThroughLimits limits;
    limits.broadcastAddress = address;
    limits.broadcastPort = port;
    return limits;
}

// With nobody answering, the broadcasts follow the doubling schedule in the
// attempt's own time, each under a new CSeq, and one failure comes at 2 s.
TEST(LinkThroughLocal, BroadcastsOnScheduleThenFailsOnceAtItsLimit)
{
    Endpoint capture;
    LimitsScope scope(limitsFor("127.0.0.1", capture.port()));
    Reports reports;
    CP2PLinkThroughLocal link("D1", reports.handler(), 0, 4321);
    std::vector<int> sendTimes;
    std::set<int> cseqs;
    for (int t = 0; t <= 2100; t += 10) {
        link.heartbeat(link.getStartTime() + static_cast<uint64_t>(t));
        Endpoint::Datagram d;
        while (capture.receive(d, 5)) {
            WireMessage msg;
            ASSERT_TRUE(Testing::parseWire(d.bytes, msg));
            EXPECT_EQ("KVGET", msg.method);
            EXPECT_EQ("/device/D1/local-channel", msg.path);
            EXPECT_NE(std::string::npos, d.bytes.find("Username=\"P2PClient\""));
            cseqs.insert(msg.cseq);
            sendTimes.push_back(t);
        }
    }
    EXPECT_EQ((std::vector<int>{0, 120, 340, 760, 1580}), sendTimes);
    EXPECT_EQ(5u, cseqs.size()) << "every broadcast takes a new sequence number";
    ASSERT_EQ(1u, reports.count());
    const Reports::Report r = reports.last();
    EXPECT_EQ(kLinkFailed, r.result);
    EXPECT_EQ(kLinkLocal, r.linkType);
    EXPECT_EQ(4321, r.info.localPort);
    EXPECT_FALSE(r.info.socket);
    EXPECT_EQ(kLocalFail, link.getState());
}

// Who answers what: the path leads to the host whose 200 came, whatever came before.
TEST(LinkThroughLocal, FirstTwoHundredAnswerMakesThePath)
{
    struct Row
    {
        const char* name;
        int firstStatus;  // from A, 0 for none
        int secondStatus; // from B, 0 for none
        bool success;
    };
    for (const Row& row :
         {Row{"200 from A", 200, 0, true}, Row{"401 from A, then 200 from B", 401, 200, true},
          Row{"only 404", 404, 0, false}}) {
        SCOPED_TRACE(row.name);
        Endpoint a, b;
        LinkThroughLimits limits = limitsFor("127.0.0.1", a.port());
        limits.localMs = 400;
        LimitsScope scope(limits);
        Reports reports;
        CP2PLinkThroughLocal link("D1", reports.handler(), 2, 77);
        link.heartbeat(link.getStartTime());
        Endpoint::Datagram request;
        ASSERT_TRUE(a.receive(request, 1000));
        a.sendTo(request.ip, request.port, Testing::wireAnswer(0, row.firstStatus, "First"));
        if (row.secondStatus != 0) {
            b.sendTo(request.ip, request.port, Testing::wireAnswer(0, row.secondStatus, "OK"));
        }
        uint64_t t = 10;
        const bool done = LinkTest::stepUntil([&] { link.heartbeat(link.getStartTime() + (t += 10)); },
                                              [&] { return reports.count() > 0; }, 3000);
        ASSERT_TRUE(done);
        const Reports::Report r = reports.last();
        if (!row.success) {
            EXPECT_EQ(kLinkFailed, r.result);
            EXPECT_GE(t, 400u);
            continue;
        }
        EXPECT_EQ(kLinkSucceeded, r.result);
        EXPECT_EQ(kLinkLocal, r.linkType);
        EXPECT_EQ(row.secondStatus == 200 ? b.port() : a.port(), r.info.connection.remote.port);
        EXPECT_STREQ("127.0.0.1", r.info.connection.remote.host);
        EXPECT_STREQ("0.0.0.0", r.info.connection.local.host);
        EXPECT_TRUE(r.info.peerVersion.empty());
        EXPECT_EQ("D1", r.info.deviceId);
        EXPECT_EQ(2, r.info.mediaType);
        ASSERT_TRUE(r.info.socket);
        EXPECT_NE(0, r.info.connection.local.port);
    }
}

// The real broadcast on loopback: the scripted device listens on 0.0.0.0 and
// answers from its link socket, which then echoes what the path carries.
TEST(LinkThroughLocal, BroadcastReachesTheDeviceAndThePathCarriesBytes)
{
    Testing::CScriptedDevice::Options options;
    Endpoint unusedServer;
    options.serverPort = unusedServer.port();
    options.lanPort = 0;
    {
        uint16_t free = 0;
        const int probe = Testing::bindUdpSocket("127.0.0.1", 0, free);
        ::close(probe);
        options.lanPort = free;
    }
    Testing::CScriptedDevice device(options);
    ASSERT_TRUE(device.ok());
    LimitsScope scope(limitsFor("127.255.255.255", options.lanPort));
    Reports reports;
    CP2PLinkThroughLocal link("D1", reports.handler(), 0, 5);
    ASSERT_TRUE(LinkTest::stepUntil([&] { link.heartbeat(Infra::monotonicMilliseconds()); },
                                    [&] { return reports.count() > 0; }, 3000));
    const Reports::Report r = reports.last();
    ASSERT_EQ(kLinkSucceeded, r.result);
    EXPECT_EQ(device.linkPort(), r.info.connection.remote.port);
    EXPECT_TRUE(LinkTest::echoesThrough(r.info, "hello"));
}

} // namespace
} // namespace Korvel::Tou
