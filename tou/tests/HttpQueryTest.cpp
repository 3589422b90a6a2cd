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
    ASSERT_TRUE(HttpQuery({}, request, "127.0.0.1", server.port(), out, 1000));
    // The stray answer with another CSeq came first and was passed over.
    EXPECT_EQ(out.seq, request.seq);
    EXPECT_EQ(out.status, 200);
    const std::string self = ":" + std::to_string(server.port());
    EXPECT_EQ(out.body, (BodyMap{{"DS", self}, {"US", self}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].cseq, request.seq);
    EXPECT_EQ(server.requests()[0].method, "KVGET");
}

TEST(HttpQuery, UnauthorizedIsSignedAgainWithTheServersDateAndTheSameNonce)
{
    SignallingTest::CZoneScope zone("UTC0");
    CSignallingStandIn server;
    server.setUnauthorizedFirst(true, 30);
    HttpQueryRequest request = probe();
    P2PResponse out;
    ASSERT_TRUE(HttpQuery({}, request, "127.0.0.1", server.port(), out, 1000));
    EXPECT_EQ(out.status, 200);
    const auto sent = server.requestDatagrams("/probe/p2psrv");
    ASSERT_EQ(sent.size(), 2u);
    const auto answers = server.datagrams();
    std::string date;
    for (const auto& datagram : answers) {
        if (!datagram.incoming) {
            date = CSignallingStandIn::headerValue(datagram.bytes, "Date");
            break;
        }
    }
    ASSERT_FALSE(date.empty());
    EXPECT_EQ(SignallingTest::wsseField(sent[1].bytes, "Created"), date);
    EXPECT_EQ(SignallingTest::wsseField(sent[1].bytes, "Nonce"),
              SignallingTest::wsseField(sent[0].bytes, "Nonce"));
    EXPECT_NE(SignallingTest::wsseField(sent[1].bytes, "PasswordDigest"),
              SignallingTest::wsseField(sent[0].bytes, "PasswordDigest"));
    EXPECT_NEAR(static_cast<double>(parseIsoTime(date.c_str())),
                static_cast<double>(Korvel::Infra::utcNowSeconds() - 30), 2.0);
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
    const auto sent = server.requestDatagrams();
    ASSERT_EQ(sent.size(), 3u);
    // No resend comes early. The stand-in's clock started before the call, and
    // a datagram arrives no earlier than it was sent, so its receive times are
    // never below the send times on the call's clock (but for rounding to
    // whole milliseconds), however late a busy machine delivers any of them.
    // Gaps between receive times have no such floor: a late receive shortens
    // the gap after it.
    EXPECT_GE(sent[1].timeMs, 198u);
    EXPECT_GE(sent[2].timeMs, 497u);
    const int64_t at1 = static_cast<int64_t>(sent[1].timeMs - sent[0].timeMs);
    const int64_t at2 = static_cast<int64_t>(sent[2].timeMs - sent[0].timeMs);
    EXPECT_LT(at1, 450);
    EXPECT_LT(at2, 900);
    EXPECT_GE(took, 895);
    EXPECT_LT(took, 2000);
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
    ASSERT_TRUE(HttpQuery({}, request, "127.0.0.1", server.port(), out, 800));
    EXPECT_EQ(out.status, 401);
    EXPECT_LT(elapsedMs(start), 2000);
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
                           server.port(), answer, sizeof(answer), 500),
              0);
    Korvel::NATTraver::Address local;
    ASSERT_EQ(socket->getSockName(local), 0);
    other.sendRaw("127.0.0.1", local.getPort(), "HTTP/1.1 200 Wrong Sender\r\nCSeq: 2\r\n\r\n");
    const int got = udpQuery(socket, "KVGET /probe/p2psrv HTTP/1.1\r\nCSeq: 2\r\n\r\n", 42, "127.0.0.1",
                             server.port(), answer, sizeof(answer), 1000);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(answer), "HTTP/1.1 200 OK\r\nCSeq: 2\r\n\r\n");
}
