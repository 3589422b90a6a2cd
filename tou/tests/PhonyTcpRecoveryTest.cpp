// Loss recovery: what brings a connection back after lost packets and lost
// answers, under the current rules and against a peer of the original ones.

#include <gtest/gtest.h>

#include <algorithm>

#include "PtcpPeer.h"
#include "PtcpSimulator.h"

namespace Korvel::Tou {
namespace {

using Rules = CPhonyTcp::RecoveryRules;
using Testing::Bytes;
using Testing::PathConditions;
using Testing::PtcpPeer;
using Testing::SentDatagram;
using Testing::SimPath;

// A connection whose round trip has been measured at 20 ms (timeout 250 ms,
// tail probe after 60 ms) and that then sends three 1000-byte packets.
class PhonyTcpLostAnswers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peer.establishPassive();
        uint32_t sentAt = uint32_t(peer.now);
        ASSERT_EQ(100, peer.sendPacket(100));
        peer.now += 20;
        ASSERT_TRUE(peer.deliver(4, 104, {}, 0, 0xFFFF, sentAt));
        ASSERT_EQ(20u, peer.tcp.roundTripTime());
        ASSERT_EQ(250u, peer.tcp.retransmitTimeout());
        peer.datagrams().clear();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(1000, peer.sendPacket(1000, uint8_t(i)));
        }
        peer.datagrams().clear();
    }
    // Times (after the three packets left) at which seq was sent again.
    std::vector<uint64_t> resends(uint32_t seq, uint64_t since)
    {
        std::vector<uint64_t> times;
        for (const SentDatagram& d : peer.datagrams()) {
            if (d.header.seq == seq && !d.payload.empty()) {
                times.push_back(d.time - since);
            }
        }
        return times;
    }
    static constexpr uint32_t kFirst = 104;
    static constexpr uint32_t kLast = 104 + 2000;
    PtcpPeer peer;
};

TEST_F(PhonyTcpLostAnswers, UnansweredFlightIsProbedAtItsTailWithinTwoRoundTrips)
{
    // Every packet arrived but the answer to them was lost: nothing else is in
    // flight to bring another. The probe, a copy of the newest packet, gets
    // an immediate answer instead of waiting out the 250 ms timeout.
    uint64_t start = peer.now;
    peer.advance(200);
    EXPECT_EQ(std::vector<uint64_t>{60}, resends(kLast, start));
    EXPECT_TRUE(resends(kFirst, start).empty());
    ASSERT_TRUE(peer.deliver(4, kLast + 1000));
    EXPECT_EQ(0u, peer.tcp.bytesInFlight());
}

TEST_F(PhonyTcpLostAnswers, TimeoutsBackOffNoFurtherThanASecondAndAnAnswerEndsTheBackOff)
{
    // Resends and their answers keep getting lost. Each timeout resends the
    // oldest and the newest packet; the spacing doubles from 250 ms but stops
    // at 1000 ms, where the original rules went on to 60 s.
    uint64_t start = peer.now;
    peer.advance(6000);
    std::vector<uint64_t> oldest = resends(kFirst, start);
    ASSERT_GE(oldest.size(), 7u);
    EXPECT_EQ(60u + 250, oldest[0]);
    for (size_t i = 1; i < oldest.size(); ++i) {
        EXPECT_LE(oldest[i] - oldest[i - 1], 1000u) << i;
    }
    EXPECT_EQ(1000u, oldest.back() - oldest[oldest.size() - 2]);
    std::vector<uint64_t> newest = resends(kLast, start);
    EXPECT_EQ(oldest.size() + 1, newest.size()); // the tail probe, then with every timeout
    EXPECT_EQ(1000u, peer.tcp.retransmitTimeout());

    // An answer without a usable echo still shows the path works again.
    ASSERT_TRUE(peer.deliver(4, kFirst + 1000));
    EXPECT_EQ(250u, peer.tcp.retransmitTimeout());
    EXPECT_EQ(TCP_ESTABLISHED, peer.tcp.state());
}

TEST_F(PhonyTcpLostAnswers, MissingPacketIsResentOnTheReportAndAgainWhenItsResendGoesUnanswered)
{
    const uint32_t hole = kFirst + 1000;
    // base = hole, one entry [0, 999]
    const Bytes gap = {10, 0, 8, uint8_t(hole), uint8_t(hole >> 8), 0, 0, 0, 0, 0xE7, 0x03};
    uint64_t start = peer.now;
    peer.now += 20;
    ASSERT_TRUE(peer.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
    // On the report itself, not at the next timer pass.
    EXPECT_EQ(std::vector<uint64_t>{20}, resends(hole, start));
    // Repeated by datagrams that overtook the resend: no second copy yet.
    peer.now += 5;
    ASSERT_TRUE(peer.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
    EXPECT_EQ(1u, resends(hole, start).size());
    // No answer a round trip on: that resend was lost too. Nothing else will
    // report the hole again (the packets after it arrived), so it leaves
    // once more without waiting for the timeout.
    peer.advance(40);
    std::vector<uint64_t> times = resends(hole, start);
    ASSERT_EQ(2u, times.size());
    EXPECT_LE(times[1] - times[0], 40u);
    EXPECT_TRUE(resends(kFirst, start).empty());
}

TEST(PhonyTcpReopenedWindow, IsAnnouncedAgainUntilThePeersDataArrives)
{
    // The peer filled the window to below one packet and waits. The reader
    // frees it; the announcement may be lost, so it is repeated at 40, 80,
    // 160 ms... until the peer's data shows it was heard.
    PtcpPeer reader;
    reader.establishPassive();
    uint32_t seq = 4;
    for (int i = 0; i < 46; ++i) {
        ASSERT_TRUE(reader.deliver(seq, 4, Bytes(1400, uint8_t(i))));
        seq += 1400;
    }
    reader.advance(20);
    ASSERT_LT(reader.datagrams().back().header.window, CPhonyTcp::kMaxPacketSize);
    reader.datagrams().clear();
    uint64_t freedAt = reader.now;
    for (;;) {
        Memory::CPacket packet;
        if (reader.tcp.recv(packet, true) < 0) {
            break;
        }
        reader.tcp.pop();
    }
    reader.advance(300);
    std::vector<uint64_t> updates;
    for (const SentDatagram& d : reader.datagrams()) {
        EXPECT_GE(d.header.window, CPhonyTcp::kMaxPacketSize);
        EXPECT_TRUE(d.payload.empty());
        updates.push_back(d.time - freedAt);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 40, 120, 280}), updates);
    // Data again: the next announcement (due at 600 ms) is not sent; only
    // that data's acknowledgement is.
    reader.datagrams().clear();
    ASSERT_TRUE(reader.deliver(seq, 4, Bytes(1400, 1)));
    reader.advance(1000);
    ASSERT_EQ(1u, reader.datagrams().size());
    EXPECT_EQ(seq + 1400, reader.datagrams()[0].header.ack);
}

PathConditions lossBothWays(double loss, uint32_t oneWayDelay)
{
    PathConditions c;
    c.loss = loss;
    c.oneWayDelay = oneWayDelay;
    return c;
}

struct HeavyLossRun
{
    bool complete;
    bool byteExact;
    uint64_t longestStall;
};

// Streams both ways over a path losing `loss` of every datagram; the longest
// stall is the longest time either reader got nothing new, handshake included.
HeavyLossRun runBothWays(double loss, uint32_t seed, Rules first, Rules second, uint64_t forward,
                         uint64_t backward)
{
    SimPath path(lossBothWays(loss, 5), seed);
    path.ends[0]->tcp->setRecoveryRules(first);
    path.ends[1]->tcp->setRecoveryRules(second);
    path.ends[0]->bytesToSend = forward;
    path.ends[1]->bytesToSend = backward;
    for (auto* end : path.ends) {
        end->tcp->setOption(1, 10);
        end->maxPacket = 1292;
        end->watchFrom = path.now;
    }
    path.connect();
    HeavyLossRun run{};
    run.complete = path.run([&] { return path.transferComplete(); }, 20u * 60 * 1000);
    run.byteExact = path.ends[0]->sentHash.value() == path.ends[1]->readHash.value() &&
                    path.ends[1]->sentHash.value() == path.ends[0]->readHash.value();
    run.longestStall = std::max(path.ends[0]->longestStall, path.ends[1]->longestStall);
    return run;
}

// Over 60 seeds, streams both ways at 20 % and at 30 % loss of every datagram
// must arrive whole and never stall for 10 s (handshake included). With a
// single resend per timeout backing off to 60 s, one 30 % seed here sat for
// two minutes. The time is the simulated clock's.
TEST(PhonyTcpHeavyLoss, NoStallOverTenSecondsAt20And30PercentOverSixtySeeds)
{
    struct Case
    {
        double loss;
        uint64_t forward;
        const char* property;
    };
    for (const Case c :
         {Case{0.20, 1u << 20, "longest_stall_ms_20"}, Case{0.30, 2000000, "longest_stall_ms_30"}}) {
        uint64_t worst = 0;
        for (uint32_t seed = 1; seed <= 60; ++seed) {
            SCOPED_TRACE(::testing::Message() << "loss " << c.loss << " seed " << seed);
            HeavyLossRun run =
                runBothWays(c.loss, seed, Rules::Prompt, Rules::Prompt, c.forward, c.forward / 4);
            ASSERT_TRUE(run.complete);
            EXPECT_TRUE(run.byteExact);
            EXPECT_LT(run.longestStall, 10000u);
            worst = std::max(worst, run.longestStall);
        }
        ::testing::Test::RecordProperty(c.property, std::to_string(worst));
    }
}

// A peer of the original rules at either end: the streams arrive whole both
// ways. The original end's own sending keeps its long back-off, so only
// completion is bound here.
TEST(PhonyTcpHeavyLoss, CurrentAndOriginalRulesInteroperateBothWays)
{
    const Rules pairs[][2] = {{Rules::Prompt, Rules::Original}, {Rules::Original, Rules::Prompt}};
    for (const auto& pair : pairs) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(::testing::Message()
                         << "active end original: " << (pair[0] == Rules::Original) << " seed " << seed);
            HeavyLossRun run = runBothWays(0.20, seed, pair[0], pair[1], 512u << 10, 512u << 10);
            ASSERT_TRUE(run.complete);
            EXPECT_TRUE(run.byteExact);
        }
    }
}

} // namespace
} // namespace Korvel::Tou
