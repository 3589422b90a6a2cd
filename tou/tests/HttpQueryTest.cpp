#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SignallingTestSupport.h"
#include "korvel/infra/Time.h"
#include "korvel/tou/p2psdk/HttpQuery.h"
#include "korvel/tou/p2psdk/IsoTime.h"
#include "signalling/SignallingStandIn.h"

using namespace Korvel::Tou;
using Korvel::Testing::CSignallingStandIn;

namespace {

HttpQueryRequest probe()
{
    HttpQueryRequest request;
    request.method = kQueryGet;
    request.path = "/probe/p2psrv";
    request.auth = true;
    request.username = "P2PClient";
    request.password = "key";
    return request;
}

// Far beyond what a busy machine adds to a call: the limit of calls a test
// expects answered (they return with the answer), and the bound for calls of
// a second or so to end.
constexpr int kBusyMachineMs = 20000;

// A resend goes only after the first wait of 200 ms. The stand-in's clock
// started before the call, and a datagram arrives no earlier than it was
// sent, so a receive time on that clock is never below the send time on the
// call's (but for rounding to whole milliseconds), however late a busy
// machine delivers it. Gaps between receive times have no such floor: a late
// receive shortens the gap after it.
constexpr uint64_t kFirstResendMs = 198;

// Once this returns the stand-in has read everything sent to it before: a
// later query over loopback to the same socket is answered.
void settle(const CSignallingStandIn& server)
{
    const std::string request = "KVGET /probe/settle HTTP/1.1\r\nCSeq: 1\r\n\r\n";
    char answer[256];
    ASSERT_GT(udpQueryOnce({}, request.data(), int(request.size()), "127.0.0.1", server.port(), answer,
                           sizeof(answer), kBusyMachineMs),
              0);
}

int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

} // namespace

TEST(HttpQuery, AnswersAreMatchedBySequenceAndBodyRead)
{
    setKvMethodMode(1);
    CSignallingStandIn server;
    ASSERT_NE(server.port(), 0);
    server.setStrayFirst(true);
    HttpQueryRequest request = probe();
    request.path = "/online/p2psrv/DEV1";
    P2PResponse out;
    ASSERT_TRUE(HttpQuery({}, request, "127.0.0.1", server.port(), out, kBusyMachineMs));
    // The stray answer with another CSeq came first and was passed over.
    EXPECT_EQ(out.seq, request.seq);
    EXPECT_EQ(out.status, 200);
    const std::string self = ":" + std::to_string(server.port());
    EXPECT_EQ(out.body, (BodyMap{{"DS", self}, {"US", self}}));
    // Nor did it end the wait: a stand-in slow to answer may see resends, but
    // none before the first wait is over.
    settle(server);
    const auto sent = server.requestDatagrams(request.path);
    ASSERT_GE(sent.size(), 1u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].timeMs, kFirstResendMs) << "request " << i;
    }
    for (const auto& asked : server.requests(request.path)) {
        EXPECT_EQ(asked.cseq, request.seq);
        EXPECT_EQ(asked.method, "KVGET");
    }
}

TEST(HttpQuery, UnauthorizedIsSignedAgainWithTheServersDateAndTheSameNonce)
{
    SignallingTest::CZoneScope zone("UTC0");
    CSignallingStandIn server;
    server.setUnauthorizedFirst(true, 30);
    HttpQueryRequest request = probe();
    P2PResponse out;
    const int64_t before = Korvel::Infra::utcNowSeconds();
    ASSERT_TRUE(HttpQuery({}, request, "127.0.0.1", server.port(), out, kBusyMachineMs));
    const int64_t after = Korvel::Infra::utcNowSeconds();
    EXPECT_EQ(out.status, 200);
    // The first request and, last, the one signed again; a stand-in slow to
    // answer sees resends of either between them.
    settle(server);
    const auto sent = server.requestDatagrams("/probe/p2psrv");
    ASSERT_GE(sent.size(), 2u);
    const auto& first = sent.front();
    const auto& signedAgain = sent.back();
    const auto answers = server.datagrams();
    std::string date;
    for (const auto& datagram : answers) {
        if (!datagram.incoming) {
            date = CSignallingStandIn::headerValue(datagram.bytes, "Date");
            break;
        }
    }
    ASSERT_FALSE(date.empty());
    EXPECT_EQ(SignallingTest::wsseField(signedAgain.bytes, "Created"), date);
    EXPECT_EQ(SignallingTest::wsseField(signedAgain.bytes, "Nonce"),
              SignallingTest::wsseField(first.bytes, "Nonce"));
    EXPECT_NE(SignallingTest::wsseField(signedAgain.bytes, "PasswordDigest"),
              SignallingTest::wsseField(first.bytes, "PasswordDigest"));
    // The stand-in's date, 30 s behind the time it answered.
    const int64_t answered = parseIsoTime(date.c_str()) + 30;
    EXPECT_GE(answered, before - 1);
    EXPECT_LE(answered, after + 1);
}

TEST(HttpQuery, SilentServerGetsTheResendScheduleAndTheCallEndsInTime)
{
    CSignallingStandIn server;
    server.setDropAll(true);
    HttpQueryRequest request = probe();
    P2PResponse out;
    out.status = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpQuery({}, request, "127.0.0.1", server.port(), out, 1000));
    const int64_t took = elapsedMs(start);
    EXPECT_EQ(out.status, -1);
    // Waits of 200, 300 and 400 ms: sends at 0, 200 and 500 ms, done at 900.
    // The schedule counts its waits, not the clock: three sends whatever the
    // load. None comes early; whether one came late only the clock can tell,
    // and a busy machine delays any of them.
    server.setDropAll(false);
    settle(server);
    const auto sent = server.requestDatagrams("/probe/p2psrv");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_GE(sent[1].timeMs, kFirstResendMs);
    EXPECT_GE(sent[2].timeMs, kFirstResendMs + 299);
    EXPECT_GE(took, 895);
    EXPECT_LT(took, kBusyMachineMs) << "the call did not end with its schedule";
    for (const auto& datagram : sent) {
        EXPECT_EQ(CSignallingStandIn::headerValue(datagram.bytes, "CSeq"), std::to_string(request.seq));
    }
}

TEST(HttpQuery, LastingUnauthorizedEndsWithinTheTimeLimit)
{
    CSignallingStandIn server;
    server.setAnswer("/probe/p2psrv", 401, "Unauthorized");
    HttpQueryRequest request = probe();
    P2PResponse out;
    const auto start = std::chrono::steady_clock::now();
    // Long enough for the first answer on a busy machine.
    ASSERT_TRUE(HttpQuery({}, request, "127.0.0.1", server.port(), out, 5000));
    EXPECT_EQ(out.status, 401);
    EXPECT_LT(elapsedMs(start), kBusyMachineMs) << "the signing again did not end with the limit";
    EXPECT_GE(server.requests().size(), 2u);
}

TEST(HttpQuery, RefusesPortsOutsideTheirRangeWithoutSending)
{
    CSignallingStandIn server;
    for (int port : {0, -1, 65536, 65536 + server.port()}) {
        HttpQueryRequest request = probe();
        P2PResponse out;
        EXPECT_FALSE(HttpQuery({}, request, "127.0.0.1", port, out, 300)) << port;
        char answer[64];
        EXPECT_EQ(udpQuery({}, "x", 1, "127.0.0.1", port, answer, sizeof(answer), 300), -1) << port;
    }
    EXPECT_TRUE(server.datagrams().empty());
}

TEST(HttpQuery, UdpQueryTakesOnlyTheServersDatagramAndUsesAGivenSocket)
{
    CSignallingStandIn server;
    CSignallingStandIn other;
    Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket> socket(new Korvel::NATTraver::Socket(true));
    char answer[256];
    // Prime the socket's port, then have another sender aim at it first.
    ASSERT_GT(udpQueryOnce(socket, "KVGET /probe/p2psrv HTTP/1.1\r\nCSeq: 1\r\n\r\n", 42, "127.0.0.1",
                           server.port(), answer, sizeof(answer), kBusyMachineMs),
              0);
    Korvel::NATTraver::Address local;
    ASSERT_EQ(socket->getSockName(local), 0);
    other.sendRaw("127.0.0.1", local.getPort(), "HTTP/1.1 200 Wrong Sender\r\nCSeq: 2\r\n\r\n");
    const int got = udpQuery(socket, "KVGET /probe/p2psrv HTTP/1.1\r\nCSeq: 2\r\n\r\n", 42, "127.0.0.1",
                             server.port(), answer, sizeof(answer), kBusyMachineMs);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(answer), "HTTP/1.1 200 OK\r\nCSeq: 2\r\n\r\n");
}
