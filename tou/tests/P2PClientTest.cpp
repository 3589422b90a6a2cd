#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "LogLines.h"
#include "SignallingTestSupport.h"
#include "korvel/infra/Time.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/p2psdk/IsoTime.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "p2psdk/P2PClientImpl.h"
#include "signalling/SignallingStandIn.h"

using namespace Korvel::Tou;
using Korvel::Testing::CSignallingStandIn;
using Korvel::Testing::waitFor;

namespace {

using Clock = std::chrono::steady_clock;

// The limit of a query that the stand-ins answer: it ends at the answer, so
// only a busy machine ever comes near it.
constexpr int kAnswerMs = 20000;

// A signalling client with a holder as its owner, closed at the end.
struct ClientFixture
{
    CProxyP2PClient owner{CProxyP2PClient::roleClient};
    CP2PClientImpl* client = static_cast<CP2PClientImpl*>(createP2PClient(&owner));

    ~ClientFixture() { client->close(); }
};

// The server knows the device; the client's LAN query goes to a stand-in of
// its own in place of the broadcast.
struct InfoRig
{
    InfoRig()
    {
        server.registerDevice("DEV", "127.0.0.1", 9);
        // The LAN stand-in answers every query, so the LAN half ends there.
        fixture.client->setLanTarget("127.0.0.1", lan.port());
        fixture.client->setDeviceInfoWait(kAnswerMs);
    }

    CSignallingStandIn server;
    CSignallingStandIn lan;
    ClientFixture fixture;
};

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The stand-in reads on a thread of its own. It reads in order, so once a
// last request sent after the others is recorded, so are they all, and a
// query's resends cannot spill into what the next step counts.
void waitUntilRead(CSignallingStandIn& standIn)
{
    const size_t before = standIn.requests("/last").size();
    const std::string last = "KVGET /last HTTP/1.1\r\n\r\n";
    Korvel::NATTraver::Socket socket(true);
    socket.sendTo(last.data(), static_cast<int>(last.size()),
                  Korvel::NATTraver::Address("127.0.0.1", standIn.port()));
    ASSERT_TRUE(standIn.waitForRequests("/last", before + 1, kAnswerMs));
}

} // namespace

TEST(P2PClient, ServerProbeTellsOnlineOfflineAndSilence)
{
    CSignallingStandIn server;
    ClientFixture fixture;
    EXPECT_TRUE(fixture.client->isServerOnline(SignallingTest::standInConfig(server.port()), kAnswerMs));
    server.setAnswer("/probe/p2psrv", 503, "Service Unavailable");
    EXPECT_FALSE(fixture.client->isServerOnline(SignallingTest::standInConfig(server.port()), kAnswerMs));
    server.setDropAll(true);
    ASSERT_NO_FATAL_FAILURE(waitUntilRead(server));
    server.clearRecords();
    EXPECT_FALSE(fixture.client->isServerOnline(SignallingTest::standInConfig(server.port()), 300));
    // Silence ends the probe at its limit: one send and its 200 ms wait, no
    // second send whose wait would pass 300 ms.
    ASSERT_NO_FATAL_FAILURE(waitUntilRead(server));
    const auto probes = server.requests("/probe/p2psrv");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "KVGET");
}

TEST(P2PClient, DeviceOnlineFollowsTheUsEntry)
{
    CSignallingStandIn server;
    CSignallingStandIn us;
    server.registerDevice("DEV", "127.0.0.1", 9);
    us.registerDevice("DEV", "127.0.0.1", 9);
    const std::string usPort = std::to_string(us.port());
    struct Case
    {
        const char* name;
        std::string onlineBody; // "" keeps the stand-in's own answer
        bool online;
        // Probed at all: a slow answer makes the query send its probe again.
        bool probedHere;
        bool probedThere;
    } cases[] = {
        {"same server", "", true, true, false},
        {"empty host means the configured server", "<body><US>:" + usPort + "</US></body>", true, false,
         true},
        {"explicit host", "<body><US>127.0.0.1:" + usPort + "</US></body>", true, false, true},
        {"no colon", "<body><US>hostonly</US></body>", false, false, false},
        {"missing", "<body><DS>:1</DS></body>", false, false, false},
        {"port zero", "<body><US>:0</US></body>", false, false, false},
        {"port too large", "<body><US>:70000</US></body>", false, false, false},
    };
    ClientFixture fixture;
    for (const Case& c : cases) {
        server.clearAnswers();
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(server));
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(us));
        server.clearRecords();
        us.clearRecords();
        if (!c.onlineBody.empty()) {
            server.setAnswer("/online/p2psrv/DEV", 200, "OK", c.onlineBody);
        }
        EXPECT_EQ(
            fixture.client->isDeviceOnline(SignallingTest::standInConfig(server.port()), "DEV", kAnswerMs),
            c.online)
            << c.name;
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(server));
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(us));
        EXPECT_EQ(!server.requests("/probe/device/DEV").empty(), c.probedHere) << c.name;
        EXPECT_EQ(!us.requests("/probe/device/DEV").empty(), c.probedThere) << c.name;
    }
    // A device nobody registered is answered 404.
    EXPECT_FALSE(
        fixture.client->isDeviceOnline(SignallingTest::standInConfig(server.port()), "GONE", kAnswerMs));
}

TEST(P2PClient, DeviceInfoHoldsOneWholeTerminatedAnswer)
{
    InfoRig rig;
    CSignallingStandIn& server = rig.server;
    CSignallingStandIn& lan = rig.lan;
    ClientFixture& fixture = rig.fixture;
    const std::string serverInfo = "{\"from\":\"server\",\"padding\":\"0123456789012\"}";
    const std::string deviceInfo = "{\"lan\":1}";

    char buffer[100];
    memset(buffer, 'X', sizeof(buffer));
    server.setAnswer("/info/device/DEV", 200, "OK", serverInfo);
    EXPECT_TRUE(fixture.client->getDeviceInfo(SignallingTest::standInConfig(server.port()), "DEV",
                                              sizeof(buffer), buffer, kAnswerMs));
    // No LAN answer: the server's text, terminated.
    EXPECT_EQ(std::string(buffer), serverInfo);
    const auto asked = lan.requestDatagrams();
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked) {
        EXPECT_EQ(request.bytes, "KVGET /info/device/DEV HTTP/1.1\r\n\r\n");
    }

    // A shorter LAN answer replaces it whole.
    lan.setAnswer("/info/device/DEV", 200, "OK", deviceInfo);
    EXPECT_TRUE(fixture.client->getDeviceInfo(SignallingTest::standInConfig(server.port()), "DEV",
                                              sizeof(buffer), buffer, kAnswerMs));
    EXPECT_EQ(std::string(buffer), deviceInfo);
    EXPECT_EQ(memcmp(buffer + deviceInfo.size(), std::string(sizeof(buffer) - deviceInfo.size(), '\0').data(),
                     sizeof(buffer) - deviceInfo.size()),
              0);

    // Too long for the buffer, or exactly its size with no room to terminate.
    lan.clearAnswers();
    for (size_t size : {150u, 100u}) {
        LogLines log(1);
        memset(buffer, 'X', sizeof(buffer));
        server.setAnswer("/info/device/DEV", 200, "OK", "{" + std::string(size - 2, 'a') + "}");
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(lan));
        lan.clearRecords();
        EXPECT_FALSE(fixture.client->getDeviceInfo(SignallingTest::standInConfig(server.port()), "DEV",
                                                   sizeof(buffer), buffer, kAnswerMs))
            << size;
        EXPECT_NE(log.text().find("Buffer Overflow\n"), std::string::npos);
        EXPECT_EQ(buffer[0], 'X');
        // The LAN half still ran (and was answered 404).
        EXPECT_FALSE(lan.requests("/info/device/DEV").empty());
    }

    LogLines log(1);
    EXPECT_FALSE(fixture.client->getDeviceInfo(SignallingTest::standInConfig(server.port()), "DEV", 10,
                                               nullptr, 1000));
    EXPECT_NE(log.text().find("Invalid parameter\n"), std::string::npos);
}

// An answer with an error status is a failure of the query it answers, even
// when it carries a body a success would have been read from: the server and
// device probes say offline, the information queries give nothing and leave
// the buffer as it was. A 401 that never gives way is one such answer too.
TEST(P2PClient, ErrorAnswersAreFailuresWhateverTheirBodies)
{
    InfoRig rig;
    CSignallingStandIn& server = rig.server;
    CSignallingStandIn& lan = rig.lan;
    ClientFixture& fixture = rig.fixture;
    const P2PConfig config = SignallingTest::standInConfig(server.port());
    const std::string info = "{\"from\":\"error page\"}";
    const std::string usBody = "<body><US>:" + std::to_string(server.port()) + "</US></body>";
    struct Status
    {
        int status;
        const char* reason;
    };
    const Status statuses[] = {
        {404, "Not Found"}, {500, "Server Error"}, {503, "Busy"}, {401, "Unauthorized"}};
    for (const Status& s : statuses) {
        SCOPED_TRACE(s.status);
        server.clearAnswers();
        lan.clearAnswers();
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(server));
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(lan));
        server.clearRecords();
        lan.clearRecords();

        server.setAnswer("/probe/p2psrv", s.status, s.reason, usBody);
        EXPECT_FALSE(fixture.client->isServerOnline(config, kAnswerMs));

        server.setAnswer("/probe/device/DEV", s.status, s.reason, usBody);
        EXPECT_FALSE(fixture.client->isDeviceOnline(config, "DEV", kAnswerMs));
        EXPECT_FALSE(server.requests("/probe/device/DEV").empty()) << "the device was probed";

        char buffer[64];
        std::memset(buffer, 'X', sizeof(buffer));
        server.setAnswer("/info/device/DEV", s.status, s.reason, info);
        EXPECT_FALSE(fixture.client->getFromServer(config, "DEV", sizeof(buffer), buffer, kAnswerMs));
        EXPECT_FALSE(server.requests("/info/device/DEV").empty()) << "the server was asked";
        EXPECT_EQ(std::string(sizeof(buffer), 'X'), std::string(buffer, sizeof(buffer)));

        lan.setAnswer("/info/device/DEV", s.status, s.reason, info);
        EXPECT_FALSE(fixture.client->getFromDevice("DEV", sizeof(buffer), buffer, kAnswerMs));
        EXPECT_EQ(std::string(sizeof(buffer), 'X'), std::string(buffer, sizeof(buffer)));
        EXPECT_FALSE(fixture.client->getDeviceInfo(config, "DEV", sizeof(buffer), buffer, kAnswerMs));
        EXPECT_EQ(std::string(sizeof(buffer), 'X'), std::string(buffer, sizeof(buffer)));
    }
}

TEST(P2PClient, LanQueryResendsOnTheWaitSchedule)
{
    CSignallingStandIn server;
    CSignallingStandIn lan;
    lan.setDropAll(true);
    ClientFixture fixture;
    fixture.client->setLanTarget("127.0.0.1", lan.port());
    char buffer[64];
    struct Case
    {
        int timeoutMs;
        size_t sends;
    } cases[] = {{300, 1}, {1000, 3}, {0, 0}};
    for (const Case& c : cases) {
        lan.clearRecords();
        EXPECT_FALSE(fixture.client->getFromDevice("DEV", sizeof(buffer), buffer, c.timeoutMs));
        ASSERT_NO_FATAL_FAILURE(waitUntilRead(lan));
        EXPECT_EQ(lan.requests("/info/device/").size(), c.sends) << c.timeoutMs;
    }
}

// A server that first answers 401 with its own time gets the request again,
// signed with that time, as every other signed query does; the answer that
// follows is the device information.
TEST(P2PClient, DeviceInfoFromTheServerIsAskedAgainAfterA401)
{
    SignallingTest::CZoneScope zone("UTC0");
    CSignallingStandIn server;
    CSignallingStandIn lan;
    server.registerDevice("DEV", "127.0.0.1", 9);
    const std::string serverInfo = "{\"from\":\"server\"}";
    server.setAnswer("/info/device/DEV", 200, "OK", serverInfo);
    server.setUnauthorizedFirst(true, 30);
    ClientFixture fixture;
    fixture.client->setLanTarget("127.0.0.1", lan.port());
    fixture.client->setDeviceInfoWait(kAnswerMs);
    char buffer[64];
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_TRUE(fixture.client->getDeviceInfo(SignallingTest::standInConfig(server.port()), "DEV",
                                              sizeof(buffer), buffer, kAnswerMs));
    EXPECT_EQ(std::string(buffer), serverInfo);
    // A slow answer makes the query send the first form again too; the 401
    // still comes first and is answered by a request signed anew.
    ASSERT_NO_FATAL_FAILURE(waitUntilRead(server));
    const auto asked = server.requestDatagrams("/info/device/DEV");
    ASSERT_GE(asked.size(), 2u);
    size_t resigned = 0;
    for (const auto& request : asked) {
        EXPECT_EQ(CSignallingStandIn::headerValue(request.bytes, "CSeq"),
                  CSignallingStandIn::headerValue(asked[0].bytes, "CSeq"));
        resigned += request.bytes != asked[0].bytes ? 1 : 0;
    }
    EXPECT_GE(resigned, 1u) << "signed again with the server's time";
}

TEST(P2PClient, SentRequestsAreAnsweredThroughTheOwnerAndA401SetsTheClock)
{
    SignallingTest::CZoneScope zone("UTC0");
    CSignallingStandIn server;
    CProxyP2PClient holder(CProxyP2PClient::roleClient);
    ASSERT_TRUE(holder.startClient(SignallingTest::standInConfig(server.port())));

    P2PRequest request;
    request.deviceId = "abc";
    request.path = "p2p-channel";
    request.body = {{"version", "5.0.0"}};
    ASSERT_TRUE(holder.sendRequest(request));
    EXPECT_NE(request.seq, 0);
    ASSERT_TRUE(server.waitForRequests("/device/abc/p2p-channel", 1, kAnswerMs));
    const auto sent = server.requestDatagrams("/device/abc/p2p-channel")[0];
    EXPECT_EQ(SignallingTest::firstLine(sent.bytes), "KVPOST /device/abc/p2p-channel HTTP/1.1");
    EXPECT_EQ(CSignallingStandIn::headerValue(sent.bytes, "CSeq"), std::to_string(request.seq));
    P2PResponse answer;
    ASSERT_TRUE(waitFor([&] { return holder.popResponse(answer); }));
    EXPECT_EQ(answer.seq, request.seq);
    EXPECT_EQ(answer.status, 404); // no such device registered

    server.setUnauthorizedFirst(true, 30);
    P2PRequest first;
    first.path = "/probe/p2psrv";
    ASSERT_TRUE(holder.sendRequest(first));
    ASSERT_TRUE(waitFor([&] { return holder.popResponse(answer); }));
    EXPECT_EQ(answer.status, 401);
    P2PRequest second;
    second.path = "/probe/p2psrv";
    ASSERT_TRUE(holder.sendRequest(second));
    ASSERT_TRUE(server.waitForRequests("/probe/p2psrv", 2, kAnswerMs));
    const std::string created =
        SignallingTest::wsseField(server.requestDatagrams("/probe/p2psrv")[1].bytes, "Created");
    EXPECT_NEAR(static_cast<double>(parseIsoTime(created.c_str())),
                static_cast<double>(Korvel::Infra::utcNowSeconds() - 30), 2.0);
}

// An owner may send again the moment it hears of a 401, on the client's own
// thread or another: by then the client knows the server's clock, so the
// request that follows is signed with the server's time.
TEST(P2PClient, A401ReachesTheOwnerOnlyOnceTheServerClockIsLearned)
{
    SignallingTest::CZoneScope zone("UTC0");
    CSignallingStandIn server;
    server.setUnauthorizedFirst(true, 30);
    struct Owner : INotify
    {
        std::atomic<CP2PClientImpl*> client{nullptr};
        std::atomic<int> answers{0};
        std::atomic<int> offsetWhenHeard{0};
        void onResponse(const P2PResponse& response) override
        {
            if (response.status == 401) {
                offsetWhenHeard = client.load()->clockOffset();
            }
            ++answers;
        }
    } owner;
    owner.client = static_cast<CP2PClientImpl*>(createP2PClient(&owner));
    P2PRequest request;
    request.path = "/probe/p2psrv";
    ASSERT_TRUE(
        owner.client.load()->sendRequest(SignallingTest::standInConfig(server.port()), request, true));
    ASSERT_TRUE(waitFor([&] { return owner.answers.load() == 1; }));
    EXPECT_NEAR(owner.offsetWhenHeard.load(), 30, 2);
    owner.client.load()->close();
}

TEST(ProxyP2PClient, EventsSetTheState)
{
    struct Case
    {
        int event;
        int state;
    } cases[] = {{1, 6}, {2, 2}, {3, 4}, {4, 5}, {9, 0}, {-1, 0}};
    CProxyP2PClient holder(CProxyP2PClient::roleDevice);
    for (const Case& c : cases) {
        holder.setState(3);
        holder.onEvent(c.event);
        EXPECT_EQ(holder.getState(), c.state) << c.event;
    }
    // The destroy event leaves the state as it is.
    holder.setState(2);
    holder.onEvent(0);
    EXPECT_EQ(holder.getState(), 2);
}

TEST(ProxyP2PClient, RolesAndStatesGateTheOperations)
{
    CSignallingStandIn server;
    server.setDropAll(true);
    {
        CProxyP2PClient client(CProxyP2PClient::roleClient);
        EXPECT_FALSE(client.isServerOnline(100)); // nothing started
        ASSERT_TRUE(client.startClient(SignallingTest::standInConfig(server.port())));
        EXPECT_EQ(client.getState(), CProxyP2PClient::stateOnline);
        P2PConfig other = SignallingTest::standInConfig(server.port());
        other.clientName = "second";
        EXPECT_FALSE(client.startClient(other));
        P2PConfig kept;
        client.getConfig(kept);
        EXPECT_EQ(kept.clientName, "P2PClient");
        EXPECT_FALSE(client.login());
        EXPECT_FALSE(client.logout());
        EXPECT_FALSE(client.sendResponse(1, 200, "OK"));
        EXPECT_FALSE(client.isServerOnline(300)); // unreachable, after its limit
        client.setState(CProxyP2PClient::stateOffLine);
        EXPECT_FALSE(client.isDeviceOnline("DEV", 300));
        P2PRequest request;
        request.path = "/probe/p2psrv";
        EXPECT_FALSE(client.sendRequest(request));
    }
    server.clearRecords();
    CProxyP2PClient device(CProxyP2PClient::roleDevice);
    EXPECT_FALSE(device.isDeviceOnline("DEV", 300));
    EXPECT_FALSE(device.isServerOnline(300));
    device.setState(CProxyP2PClient::stateOnline);
    EXPECT_FALSE(device.login());
    EXPECT_FALSE(device.startDevice(SignallingTest::standInConfig(server.port()), nullptr, {}));
    EXPECT_TRUE(server.datagrams().empty());

    device.onRequest(P2PRequest{5, "p2p-channel", "DEV", {}});
    device.onRequest(P2PRequest{6, "relay-channel", "DEV", {}});
    P2PRequest popped;
    ASSERT_TRUE(device.popRequest(popped));
    EXPECT_EQ(popped.seq, 5);
    ASSERT_TRUE(device.popRequest(popped));
    EXPECT_EQ(popped.seq, 6);
    EXPECT_FALSE(device.popRequest(popped));
}

TEST(ProxyP2PClient, DestructionNeverWaitsForAnEventThatCannotCome)
{
    // A destructor that waited for the event would give up only after this
    // long; half of it is far beyond what any load adds to one that does not.
    const int64_t giveUpMs =
        int64_t(CProxyP2PClient::kDestroyWaitPolls) * int64_t(CProxyP2PClient::kDestroyWaitPollMs);
    CSignallingStandIn server;
    {
        auto idle = std::make_unique<CProxyP2PClient>(CProxyP2PClient::roleClient);
        const auto start = Clock::now();
        idle.reset();
        EXPECT_LT(msSince(start), giveUpMs / 2);
    }
    {
        LogLines log(4);
        auto started = std::make_unique<CProxyP2PClient>(CProxyP2PClient::roleClient);
        ASSERT_TRUE(started->startClient(SignallingTest::standInConfig(server.port())));
        P2PRequest request;
        request.path = "/probe/p2psrv";
        ASSERT_TRUE(started->sendRequest(request));
        ASSERT_TRUE(server.waitForRequests("/probe/p2psrv", 1, kAnswerMs));
        const auto start = Clock::now();
        started.reset();
        EXPECT_LT(msSince(start), giveUpMs / 2);
        EXPECT_NE(log.text().find("p2p client event destory!"), std::string::npos);
    }
}
