#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SignallingTestSupport.h"
#include "korvel/infra/Time.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/p2psdk/IsoTime.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/P2PSDKChannelClient.h"
#include "korvel/tou/p2psdk/UdpClient.h"
#include "korvel/tou/p2psdk/UdpClientSingleThread.h"
#include "signalling/SignallingStandIn.h"

using namespace Korvel::Tou;
using Korvel::Testing::CSignallingStandIn;
using Korvel::Testing::waitFor;

namespace {

using Clock = std::chrono::steady_clock;

// An owner that counts what its client reports and, on request, closes the
// client from inside a callback and deletes itself in onClose.
class CRecordingOwner : public IUdpClientNotify
{
public:
    enum CloseFrom
    {
        closeNever,
        closeFromTimer,
        closeFromPacket,
    };

    CRecordingOwner(CloseFrom closeFrom, std::atomic<int>* closed)
        : m_client(this), m_closeFrom(closeFrom), m_closed(closed)
    {
    }

    CUdpClient& client() { return m_client; }
    // A count seen here comes with the time stored before it.
    int timers() const { return m_timers.load(std::memory_order_acquire); }
    Clock::time_point firstTimer() const { return m_firstTimer; }

    void onPacket() override
    {
        char buffer[512];
        Korvel::NATTraver::Address from;
        while (m_client.recvFrom(buffer, sizeof(buffer), from) > 0) {
            ++m_packets;
            if (m_closeFrom == closeFromPacket) {
                m_client.close(); // deletes this object
                return;
            }
        }
    }
    void onTimer() override
    {
        // The time first, then the count the test waits for: counted first,
        // a test quick enough would read the time before it is stored.
        // (Only the client's thread counts.)
        if (m_timers.load(std::memory_order_relaxed) == 0) {
            m_firstTimer = Clock::now();
        }
        m_timers.fetch_add(1, std::memory_order_release);
        if (m_closeFrom == closeFromTimer) {
            m_client.close(); // deletes this object
        }
    }
    int onClose() override
    {
        ++*m_closed;
        if (m_closeFrom != closeNever) {
            delete this;
        }
        return 7;
    }

private:
    CUdpClient m_client;
    CloseFrom m_closeFrom;
    std::atomic<int>* m_closed;
    std::atomic<int> m_timers{0};
    std::atomic<int> m_packets{0};
    Clock::time_point m_firstTimer;
};

// Reads and pops until count answers came or the wait ran out.
std::vector<P2PResponse> collectAnswers(CP2PSDKChannelClient& client, size_t count)
{
    std::vector<P2PResponse> answers;
    waitFor([&] {
        client.recvResponse();
        P2PResponse answer;
        while (client.popResponse(answer)) {
            answers.push_back(answer);
        }
        return answers.size() >= count;
    });
    return answers;
}

} // namespace

TEST(UdpClient, TimerFiresOnceAfterItsSecondsAndCloseReportsOnClose)
{
    std::atomic<int> closed{0};
    CRecordingOwner owner(CRecordingOwner::closeNever, &closed);
    ASSERT_TRUE(owner.client().start(nullptr));
    const auto armed = Clock::now();
    owner.client().setTimer(1);
    ASSERT_TRUE(waitFor([&] { return owner.timers() > 0; }));
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(owner.firstTimer() - armed).count();
    // The timer counts whole milliseconds of the monotonic clock, so it may
    // fire up to one millisecond before a full second of finer time.
    EXPECT_GE(after, 999);
    EXPECT_LT(after, 2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(owner.timers(), 1);
    EXPECT_EQ(owner.client().close(), 7);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(owner.client().getSocket());
}

TEST(UdpClient, ClosingAndDeletingFromItsOwnCallbacksLeavesTheOtherClientsPolling)
{
    std::atomic<int> closed{0};
    std::atomic<int> keeperClosed{0};
    CRecordingOwner keeper(CRecordingOwner::closeNever, &keeperClosed);
    ASSERT_TRUE(keeper.client().start(nullptr));
    // Many clients close themselves in the same passes as the keeper polls.
    std::vector<CRecordingOwner*> owners;
    for (int i = 0; i < 20; ++i) {
        auto* owner = new CRecordingOwner(
            i % 2 ? CRecordingOwner::closeFromTimer : CRecordingOwner::closeFromPacket, &closed);
        Korvel::NATTraver::Address bind("127.0.0.1", 0);
        ASSERT_TRUE(owner->client().start(&bind));
        owners.push_back(owner);
    }
    CSignallingStandIn poker;
    for (size_t i = 0; i < owners.size(); ++i) {
        // Each gets only the trigger that closes it: the test touches no owner
        // that the poll thread may already have deleted.
        if (i % 2) {
            owners[i]->client().setTimer(0);
        } else {
            Korvel::NATTraver::Address local;
            ASSERT_EQ(owners[i]->client().getSocket()->getSockName(local), 0);
            poker.sendRaw("127.0.0.1", local.getPort(), "ping");
        }
    }
    ASSERT_TRUE(waitFor([&] { return closed == 20; }));
    keeper.client().setTimer(0);
    ASSERT_TRUE(waitFor([&] { return keeper.timers() == 1; }));
    keeper.client().close();
    EXPECT_EQ(keeperClosed, 1);
}

TEST(UdpClient, BroadcastSocketReceivesOnItsPort)
{
    std::atomic<int> closed{0};
    CRecordingOwner owner(CRecordingOwner::closeNever, &closed);
    ASSERT_TRUE(owner.client().start(nullptr));
    // A port of the test's own in place of the LAN port.
    CSignallingStandIn probe;
    const uint16_t port = static_cast<uint16_t>(probe.port() + 1);
    ASSERT_TRUE(owner.client().bindBroadCastPort(port));
    probe.sendRaw("127.0.0.1", port, "KVGET /info/device/D HTTP/1.1\r\n\r\n");
    char buffer[128] = {};
    Korvel::NATTraver::Address from;
    const int got = owner.client().recvBroadCast(buffer, sizeof(buffer) - 1, from, 2000);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "KVGET /info/device/D HTTP/1.1\r\n\r\n");
    EXPECT_EQ(from.getPort(), probe.port());
    owner.client().closeBroadCastPort();
    EXPECT_EQ(owner.client().recvBroadCast(buffer, sizeof(buffer), from, 0), -1);
    owner.client().close();
}

TEST(UdpClientThread, IsOneThreadMadeOnceUnderConcurrentFirstUse)
{
    std::vector<std::thread> callers;
    std::atomic<CUdpClientSingleThread*> seen[8] = {};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&seen, i] { seen[i] = CUdpClientSingleThread::instance(); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (auto& one : seen) {
        EXPECT_EQ(one.load(), CUdpClientSingleThread::instance());
    }
    EXPECT_EQ(CUdpClientSingleThread::instance()->name(), "udp client thread");
}

TEST(P2PSDKChannelClient, RequestsGoToTheirPathWithTheirMethodAndSeq)
{
    setKvMethodMode(1);
    CSignallingStandIn server;
    Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket> socket(new Korvel::NATTraver::Socket(true));
    CP2PSDKChannelClient client(socket);
    struct Case
    {
        const char* deviceId;
        const char* path;
        BodyMap body;
        const char* line;
    } cases[] = {
        {"", "/online/relay", {}, "KVGET /online/relay HTTP/1.1"},
        {"DEV001", "p2p-channel", {{"version", "5.0.0"}}, "KVPOST /device/DEV001/p2p-channel HTTP/1.1"},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        P2PRequest request;
        request.deviceId = c.deviceId;
        request.path = c.path;
        request.body = c.body;
        ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), request, true));
        EXPECT_NE(request.seq, 0);
        ASSERT_TRUE(server.waitForRequests("", ++sent, 20000));
        const auto datagram = server.requestDatagrams().back();
        EXPECT_EQ(SignallingTest::firstLine(datagram.bytes), c.line);
        EXPECT_EQ(CSignallingStandIn::headerValue(datagram.bytes, "CSeq"), std::to_string(request.seq));
        EXPECT_EQ(SignallingTest::wsseField(datagram.bytes, "Username"), "P2PClient");
    }
    // A seq given by the caller is kept, as resends need.
    P2PRequest again;
    again.seq = 4242;
    again.path = "/online/relay";
    ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), again, false));
    EXPECT_EQ(again.seq, 4242);
    ASSERT_TRUE(server.waitForRequests("", ++sent, 20000));
    EXPECT_EQ(server.requests().back().cseq, 4242);

    P2PConfig bad = SignallingTest::standInConfig(server.port());
    for (int port : {0, 65536}) {
        bad.serverPort = port;
        EXPECT_FALSE(client.sendRequest(bad, again, false));
    }
}

TEST(P2PSDKChannelClient, AnswersQueueInArrivalOrderAndA401SetsTheClock)
{
    SignallingTest::CZoneScope zone("UTC0");
    CSignallingStandIn server;
    server.setUnauthorizedFirst(true, 3600);
    Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket> socket(new Korvel::NATTraver::Socket(true));
    CP2PSDKChannelClient client(socket);
    std::vector<int> seqs;
    for (int i = 0; i < 2; ++i) {
        P2PRequest request;
        request.path = "/probe/p2psrv";
        ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), request, true));
        seqs.push_back(request.seq);
        ASSERT_TRUE(server.waitForRequests("", seqs.size(), 20000));
    }
    const std::vector<P2PResponse> answers = collectAnswers(client, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].seq, seqs[0]);
    EXPECT_EQ(answers[1].seq, seqs[1]);
    EXPECT_EQ(answers[0].status, 401);
    EXPECT_NEAR(client.clockOffset(), 3600, 2);

    // The next signed request carries the server's time.
    P2PRequest next;
    next.path = "/probe/p2psrv";
    ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), next, true));
    ASSERT_TRUE(server.waitForRequests("", 3, 20000));
    const std::string created = SignallingTest::wsseField(server.requestDatagrams().back().bytes, "Created");
    EXPECT_NEAR(static_cast<double>(parseIsoTime(created.c_str())),
                static_cast<double>(Korvel::Infra::utcNowSeconds() - 3600), 2.0);
}

TEST(P2PSDKChannelClient, UnparsableDateLeavesTheClockAndSenderIsReported)
{
    CSignallingStandIn server;
    Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket> socket(new Korvel::NATTraver::Socket(true));
    CP2PSDKChannelClient client(socket);
    P2PRequest request;
    request.path = "/probe/p2psrv";
    ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), request, false));
    Korvel::NATTraver::Address local;
    ASSERT_EQ(socket->getSockName(local), 0);
    server.sendRaw("127.0.0.1", local.getPort(), "not a message at all");
    server.sendRaw("127.0.0.1", local.getPort(),
                   "HTTP/1.1 401 Unauthorized\r\nDate: yesterday\r\nCSeq: 1\r\n\r\n");
    const std::vector<P2PResponse> answers = collectAnswers(client, 2);
    ASSERT_EQ(answers.size(), 2u);
    // The junk never reached the queue; the 401 did, without moving the clock.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status + answers[1].status, 200 + 401);
    EXPECT_EQ(client.clockOffset(), 0);

    P2PRequest more;
    more.path = "/probe/p2psrv";
    ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), more, false));
    Korvel::NATTraver::Address from;
    ASSERT_TRUE(waitFor([&] { return client.recvResponseFrom(from); }));
    EXPECT_EQ(from.getPort(), server.port());
}
