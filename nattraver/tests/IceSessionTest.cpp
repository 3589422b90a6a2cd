#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "UdpTestEndpoint.h"
#include "korvel/nattraver/iceagent/IceSession.h"

using namespace Korvel::NATTraver;
using Korvel::Memory::TSharedPtr;
using Korvel::NATTraver::Testing::UdpTestEndpoint;

namespace {

const uint8_t kIdA[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
const uint8_t kIdB[8] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};

// One side of a check: its socket, the link over it, and the sessions made on it.
struct Side
{
    UdpTestEndpoint endpoint;
    TSharedPtr<Socket> socket;
    TSharedPtr<CSCLink> link;
    const uint8_t* id;
    const uint8_t* peerId;

    Side(const uint8_t* ownId, const uint8_t* otherId) : id(ownId), peerId(otherId)
    {
        socket.reset(new Socket(endpoint.fd(), false));
        link.reset(new CSCLink());
        link->setSocket(endpoint.fd());
        link->setLocalId(id);
    }

    std::unique_ptr<CICESession> session(uint16_t remotePort, int index, uint64_t timeoutMs, uint64_t start,
                                         bool invert = false)
    {
        return std::make_unique<CICESession>("127.0.0.1", remotePort, index, socket, link, timeoutMs, id,
                                             peerId, invert, start);
    }

    // Hands every queued datagram that carries the peer's id to the session, as the agent does.
    int deliver(CICESession& s, bool invert)
    {
        int delivered = 0;
        UdpTestEndpoint::Datagram d;
        while (endpoint.receive(d, 0)) {
            std::vector<uint8_t> bytes = invert ? Testing::inverted(d.bytes) : d.bytes;
            CStunMSG msg;
            if (msg.parse(bytes.data(), unsigned(bytes.size())) != 0)
                continue;
            const StunAttributes& t = msg.getAttributes();
            uint8_t got[8];
            if (CStunMSG::readIceId(t.iceControlled ? t.iceControlled : t.iceControlling, got) != 0)
                continue;
            if (std::memcmp(got, peerId, 8) != 0)
                continue;
            Address from("127.0.0.1", d.fromPort());
            s.onMessage(msg, from);
            ++delivered;
        }
        return delivered;
    }
};

// A parsed copy of a captured datagram, kept with its bytes.
struct Captured
{
    std::vector<uint8_t> bytes;
    CStunMSG msg;
    explicit Captured(const std::vector<uint8_t>& b) : bytes(b)
    {
        EXPECT_EQ(0, msg.parse(bytes.data(), unsigned(bytes.size())));
    }
};

std::vector<uint8_t> synFrom(const uint8_t* id, uint16_t addressedPort, const uint8_t* tid = nullptr)
{
    CStunMSG m;
    if (tid) {
        m.createMsg(Stun::kBindingRequest, tid);
    } else {
        m.createBindingRequest();
    }
    m.addIceControlling(id, 8);
    Address to("127.0.0.1", addressedPort);
    m.addSourceAddress(to.getSockAddr());
    return Testing::flatten(m);
}

std::vector<uint8_t> responseFrom(const uint8_t* id, const uint8_t* tid, int addressedPort /* -1: an ACK */)
{
    CStunMSG m;
    m.createBindingResponse(tid);
    m.addIceControlled(id, 8);
    if (addressedPort >= 0) {
        Address to("127.0.0.1", uint16_t(addressedPort));
        m.addSourceAddress(to.getSockAddr());
    }
    return Testing::flatten(m);
}

void inject(CICESession& s, const std::vector<uint8_t>& bytes, uint16_t fromPort)
{
    CStunMSG msg;
    ASSERT_EQ(0, msg.parse(bytes.data(), unsigned(bytes.size())));
    s.onMessage(msg, Address("127.0.0.1", fromPort));
}

} // namespace

TEST(IceSession, UnansweredSynsDoubleTheirIntervalAndTimeOut)
{
    Side a(kIdA, kIdB);
    UdpTestEndpoint peer;
    const uint64_t start = 100000;
    auto s = a.session(peer.port(), 0, 2000, start);
    std::vector<uint64_t> sendTimes;
    int lastInterval = s->getInterval();
    int lastState = s->getState();
    uint64_t timedOutAt = 0;
    uint64_t now = start;
    for (; now <= start + 2100; now += 10) {
        bool alive = s->heartbeat(now);
        if ((lastState == CICESession::stateNew && s->getState() == CICESession::stateSynSent) ||
            s->getInterval() != lastInterval) {
            sendTimes.push_back(now);
        }
        if (s->getState() == CICESession::stateTimedOut && timedOutAt == 0)
            timedOutAt = now;
        lastInterval = s->getInterval();
        lastState = s->getState();
        if (!alive)
            break;
    }
    ASSERT_EQ(5u, sendTimes.size());
    const uint64_t first = sendTimes[0];
    EXPECT_EQ(start + 10, first) << "index 0 sends at the first tick after its creation";
    EXPECT_EQ((std::vector<uint64_t>{0, 110, 320, 730, 1540}),
              (std::vector<uint64_t>{0, sendTimes[1] - first, sendTimes[2] - first, sendTimes[3] - first,
                                     sendTimes[4] - first}));
    EXPECT_EQ(start + 2010, timedOutAt) << "the first tick strictly after the limit";
    EXPECT_EQ(CICESession::stateFinished, s->getState()) << "finished one heartbeat after timing out";
    EXPECT_EQ(start + 2020, now);

    // What went out: five SYNs carrying our id and the address they were sent to.
    auto got = peer.drain();
    ASSERT_EQ(5u, got.size());
    for (const auto& d : got) {
        Captured c(d.bytes);
        EXPECT_EQ(Stun::kBindingRequest, c.msg.getType());
        uint8_t id[8];
        ASSERT_EQ(0, CStunMSG::readIceId(c.msg.getAttributes().iceControlling, id));
        EXPECT_EQ(0, std::memcmp(id, kIdA, 8));
        StunAddressValue v;
        ASSERT_EQ(0, CStunMSG::readAddress(c.msg.getAttributes().sourceAddress, &v));
        EXPECT_EQ(peer.port(), v.port);
        EXPECT_EQ(44u, d.bytes.size());
    }
}

// The schedule start + 40 * index - limit / 10 wraps below zero in a young process, and lies in
// the future for an index above limit / 400; the first SYN must still wait for its turn.
TEST(IceSession, FirstSynWaitsForItsIndexEvenWhenTheScheduleWrapsBelowZero)
{
    struct Case
    {
        uint64_t start;
        int index;
        uint64_t timeoutMs;
    };
    for (const Case& c : {Case{50, 5, 2000}, Case{0, 5, 10000}, Case{3, 1, 6000}, Case{100000, 5, 2000},
                          Case{100000, 10, 2000}, Case{0, 16, 2000}}) {
        SCOPED_TRACE(testing::Message()
                     << "start " << c.start << " index " << c.index << " limit " << c.timeoutMs);
        Side a(kIdA, kIdB);
        UdpTestEndpoint peer;
        auto s = a.session(peer.port(), c.index, c.timeoutMs, c.start);
        uint64_t due = c.start + 40 * uint64_t(c.index);
        uint64_t firstSyn = 0;
        for (uint64_t now = c.start; now <= due + 50; now += 10) {
            s->heartbeat(now);
            if (s->getState() == CICESession::stateSynSent) {
                firstSyn = now;
                break;
            }
        }
        EXPECT_EQ(due + 10, firstSyn);
    }
}

TEST(IceSession, TwoSessionsCompleteTheThreeWayCheck)
{
    struct Case
    {
        const char* name;
        bool invert;
        int indexA;
        int indexB;
        uint64_t startB; // after A's start
    };
    for (const Case& c :
         {Case{"plain, simultaneous", false, 0, 0, 0}, Case{"inverted, simultaneous", true, 0, 0, 0},
          Case{"plain, B late", false, 0, 3, 700}, Case{"inverted, A late", true, 6, 0, 0}}) {
        SCOPED_TRACE(c.name);
        Side a(kIdA, kIdB);
        Side b(kIdB, kIdA);
        const uint64_t t0 = 5000;
        auto sa = a.session(b.endpoint.port(), c.indexA, 2000, t0, c.invert);
        auto sb = b.session(a.endpoint.port(), c.indexB, 2000, t0 + c.startB, c.invert);
        bool aliveA = true, aliveB = true;
        int stateA = -1, stateB = -1;
        for (uint64_t now = t0; now < t0 + 3000 && (aliveA || aliveB); now += 10) {
            if (aliveA)
                aliveA = sa->heartbeat(now);
            if (aliveB && now >= t0 + c.startB)
                aliveB = sb->heartbeat(now);
            if (sa->getState() == CICESession::stateSuccess)
                stateA = CICESession::stateSuccess;
            if (sb->getState() == CICESession::stateSuccess)
                stateB = CICESession::stateSuccess;
            if (aliveA)
                a.deliver(*sa, c.invert);
            if (aliveB)
                b.deliver(*sb, c.invert);
        }
        EXPECT_EQ(CICESession::stateSuccess, stateA);
        EXPECT_EQ(CICESession::stateSuccess, stateB);
        ConnectionInfo ia{}, ib{};
        sa->getConnInfo(&ia);
        sb->getConnInfo(&ib);
        EXPECT_STREQ("127.0.0.1", ia.remote.host);
        EXPECT_EQ(b.endpoint.port(), ia.remote.port);
        EXPECT_EQ(a.endpoint.port(), ib.remote.port);
        // Whoever received a SYN or SYN-ACK learned how the other addressed it.
        if (ia.local.port != 0) {
            EXPECT_EQ(a.endpoint.port(), ia.local.port);
        }
        if (ib.local.port != 0) {
            EXPECT_EQ(b.endpoint.port(), ib.local.port);
        }
        EXPECT_TRUE(ia.local.port != 0 || ib.local.port != 0);
    }
}

TEST(IceSession, AckInSynSentSucceedsWithTheCandidateAddress)
{
    Side a(kIdA, kIdB);
    UdpTestEndpoint peer;
    auto s = a.session(peer.port(), 0, 2000, 1000);
    s->heartbeat(1010);
    ASSERT_EQ(CICESession::stateSynSent, s->getState());
    const uint8_t tid[12] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    inject(*s, responseFrom(kIdB, tid, -1), 40000);
    EXPECT_EQ(CICESession::stateAckReceived, s->getState());
    EXPECT_TRUE(s->heartbeat(1020));
    EXPECT_EQ(CICESession::stateSuccess, s->getState());
    ConnectionInfo info{};
    s->getConnInfo(&info);
    EXPECT_STREQ("0.0.0.0", info.local.host) << "nobody told us our address";
    EXPECT_EQ(0, info.local.port);
    EXPECT_EQ(peer.port(), info.remote.port) << "an ACK does not move the remote address";
    EXPECT_FALSE(s->heartbeat(1030));
}

TEST(IceSession, SynAfterSynAckOnlyChangesTheEchoedId)
{
    Side a(kIdA, kIdB);
    UdpTestEndpoint peer;
    auto s = a.session(peer.port(), 0, 2000, 1000);
    s->heartbeat(1010);
    peer.drain();
    const uint8_t synAckId[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    inject(*s, responseFrom(kIdB, synAckId, a.endpoint.port()), peer.port());
    ASSERT_EQ(CICESession::stateSynAckReceived, s->getState());
    EXPECT_EQ(a.endpoint.port(), s->getLocal().getPort());

    const uint8_t synId[12] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    inject(*s, synFrom(kIdB, 9999, synId), 40001);
    EXPECT_EQ(CICESession::stateSynAckReceived, s->getState());
    EXPECT_EQ(a.endpoint.port(), s->getLocal().getPort()) << "a late SYN does not relearn the address";
    EXPECT_EQ(peer.port(), s->getRemote().getPort());
    EXPECT_EQ(0, std::memcmp(synId, s->getTransactionId(), 12));

    s->heartbeat(1020);
    EXPECT_EQ(CICESession::stateSuccess, s->getState());
    auto acks = peer.drain();
    ASSERT_EQ(5u, acks.size()) << "five ACKs";
    for (const auto& d : acks) {
        Captured c(d.bytes);
        EXPECT_EQ(Stun::kBindingResponse, c.msg.getType());
        EXPECT_EQ(nullptr, c.msg.getAttributes().sourceAddress);
        EXPECT_NE(nullptr, c.msg.getAttributes().iceControlled);
        uint8_t tid[12];
        c.msg.getMessageId(tid);
        EXPECT_EQ(0, std::memcmp(tid, synId, 12)) << "the ACK echoes the id received last";
    }
}

TEST(IceSession, SynHeardBeforeTheFirstOwnSynIsAnsweredEvenOnAYoungClock)
{
    // A young process clock puts the session's own schedule below zero; the peer's SYN may
    // arrive before this session has sent anything, and its SYN-ACK must still go out.
    struct Case
    {
        uint64_t start;
        int index;
        uint64_t timeoutMs;
    };
    for (const Case& c : {Case{1, 0, 8000}, Case{0, 2, 2000}, Case{30, 0, 500}, Case{100000, 0, 2000}}) {
        SCOPED_TRACE(testing::Message()
                     << "start " << c.start << " index " << c.index << " limit " << c.timeoutMs);
        Side a(kIdA, kIdB);
        UdpTestEndpoint peer;
        auto s = a.session(peer.port(), c.index, c.timeoutMs, c.start);
        const uint8_t synId[12] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
        inject(*s, synFrom(kIdB, a.endpoint.port(), synId), peer.port());
        ASSERT_EQ(CICESession::stateSynReceived, s->getState());
        std::vector<UdpTestEndpoint::Datagram> got;
        for (uint64_t now = c.start + 1; now <= c.start + 101 && got.empty(); now += 10) {
            s->heartbeat(now);
            got = peer.drain();
        }
        ASSERT_EQ(1u, got.size()) << "a SYN-ACK goes out within the first resend interval";
        Captured syn(got[0].bytes);
        EXPECT_EQ(Stun::kBindingResponse, syn.msg.getType());
    }
}

TEST(IceSession, SynReceivedAnswersWithSynAcksToTheSender)
{
    Side a(kIdA, kIdB);
    UdpTestEndpoint peer;
    auto s = a.session(40002, 2, 2000, 1000); // the candidate port is wrong; the SYN shows the real one
    const uint8_t synId[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    inject(*s, synFrom(kIdB, a.endpoint.port(), synId), peer.port());
    ASSERT_EQ(CICESession::stateSynReceived, s->getState());
    EXPECT_EQ(peer.port(), s->getRemote().getPort());
    s->cancel();
    EXPECT_EQ(CICESession::stateSynReceived, s->getState()) << "cancel leaves a session that heard its peer";

    std::vector<uint64_t> sends;
    for (uint64_t now = 1000; now <= 1400; now += 10) {
        int before = s->getInterval();
        s->heartbeat(now);
        if (s->getInterval() != before)
            sends.push_back(now);
    }
    EXPECT_EQ((std::vector<uint64_t>{1000, 1210}), sends)
        << "the first SYN-ACK is due at once, then 200 ms later";
    auto got = peer.drain();
    ASSERT_EQ(2u, got.size());
    Captured c(got[0].bytes);
    EXPECT_EQ(Stun::kBindingResponse, c.msg.getType());
    StunAddressValue v;
    ASSERT_EQ(0, CStunMSG::readAddress(c.msg.getAttributes().sourceAddress, &v));
    EXPECT_EQ(peer.port(), v.port) << "SOURCE-ADDRESS names where the SYN-ACK goes";
    uint8_t tid[12];
    c.msg.getMessageId(tid);
    EXPECT_EQ(0, std::memcmp(tid, synId, 12));
}

TEST(IceSession, AcksInTheTickThatPassesTheLimitEndTimedOut)
{
    Side a(kIdA, kIdB);
    UdpTestEndpoint peer;
    auto s = a.session(peer.port(), 0, 2000, 1000);
    s->heartbeat(1010);
    const uint8_t tid[12] = {};
    inject(*s, responseFrom(kIdB, tid, a.endpoint.port()), peer.port());
    ASSERT_EQ(CICESession::stateSynAckReceived, s->getState());
    EXPECT_TRUE(s->heartbeat(3001));
    EXPECT_EQ(CICESession::stateTimedOut, s->getState());
    EXPECT_FALSE(s->heartbeat(3011));
}

TEST(IceSession, SendFailureEndsTheSessionAndCancelStopsAnUnansweredOne)
{
    // An unconnected stream socket refuses every datagram send.
    int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stream, 0);
    {
        TSharedPtr<Socket> socket(new Socket(stream, false));
        TSharedPtr<CSCLink> link(new CSCLink());
        link->setSocket(stream);
        link->setLocalId(kIdA);
        CICESession s("127.0.0.1", 40003, 0, socket, link, 2000, kIdA, kIdB, false, 1000);
        EXPECT_TRUE(s.heartbeat(1010));
        EXPECT_EQ(CICESession::stateSendFailed, s.getState());
        EXPECT_FALSE(s.heartbeat(1020));
        EXPECT_EQ(CICESession::stateFinished, s.getState());
    }
    ::close(stream);

    Side a(kIdA, kIdB);
    UdpTestEndpoint peer;
    auto s = a.session(peer.port(), 0, 2000, 1000);
    s->heartbeat(1010);
    ASSERT_EQ(CICESession::stateSynSent, s->getState());
    s->cancel();
    EXPECT_EQ(CICESession::stateFinished, s->getState());
    EXPECT_FALSE(s->heartbeat(1020));
}

TEST(IceSession, RemoteIpCopyIsBoundedAndTerminated)
{
    Side a(kIdA, kIdB);
    auto s = a.session(40004, 0, 2000, 1000);
    char buf[6];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(0, s->getRemoteIp(buf, sizeof(buf)));
    EXPECT_STREQ("127.0", buf);
    EXPECT_EQ(-1, s->getRemoteIp(nullptr, 10));
    EXPECT_EQ(-1, s->getRemoteIp(buf, -1));
}

// A peer that answers inside the send, as a fast path or a loaded sender's
// scheduler may: the SYN-ACK is read before the SYN's send returns. The
// session must still take it, whether it answers the first SYN or a resend,
// and finish the check with its ACKs.
TEST(IceSession, SynAckReadBeforeTheSynsSendReturnsIsKept)
{
    for (int answeredSyn : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "answering SYN " << answeredSyn);
        Side a(kIdA, kIdB);
        UdpTestEndpoint peer;
        const uint64_t start = 100000;
        auto s = a.session(peer.port(), 0, 2000, start);
        int syns = 0;
        int acks = 0;
        const uint8_t tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        a.link->setSink([&](const char* data, int len, const Address&) {
            CStunMSG sent;
            std::vector<uint8_t> bytes(data, data + len);
            if (sent.parse(bytes.data(), unsigned(bytes.size())) != 0) {
                return len;
            }
            if (sent.getType() != Stun::kBindingRequest) {
                ++acks;
            } else if (++syns == answeredSyn) {
                inject(*s, responseFrom(kIdB, tid, a.endpoint.port()), peer.port());
            }
            return len;
        });
        for (uint64_t now = start; now <= start + 2100 && s->getState() != CICESession::stateSuccess;
             now += 10) {
            s->heartbeat(now);
        }
        EXPECT_EQ(answeredSyn, syns) << "nothing resent once the answer was in";
        EXPECT_EQ(CICESession::stateSuccess, s->getState());
        EXPECT_GT(acks, 0);
    }
}
