// Loss recovery: what brings a connection back after lost packets and lost
// answers, under the current rules and against a peer of the original ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "PtcpPeer.h"
#include "PtcpSimulator.h"

namespace Korvel::Tou {
namespace {

using Rules = CPhonyTcp::RecoveryRules;
using Testing::Bytes;
using Testing::PathConditions;
using Testing::PtcpPeer;
using Testing::SentDatagram;
using Testing::SimEndpoint;
using Testing::SimPath;

// Establishes the connection and gives it one round-trip sample: a 100-byte
// packet answered roundTrip ms later, echoing its time.
void establishWithRoundTrip(PtcpPeer& peer, uint32_t roundTrip)
{
    peer.establishPassive();
    uint32_t sentAt = uint32_t(peer.now);
    ASSERT_EQ(100, peer.sendPacket(100));
    peer.now += roundTrip;
    ASSERT_TRUE(peer.deliver(4, 104, {}, 0, 0xFFFF, sentAt));
}

// A connection whose round trip has been measured at 20 ms (timeout 250 ms,
// tail probe after 60 ms) and that then sends three 1000-byte packets.
class PhonyTcpLostAnswers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        establishWithRoundTrip(peer, 20);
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

TEST_F(PhonyTcpLostAnswers, MissingPacketIsResentAgainOnlyAfterTheSpacingWhoseFloorIs5AndCeiling200Ms)
{
    // One and a half measured round trips, at least 5 ms and at most 200 ms:
    // a report of the same hole within that time is the same loss seen again
    // by a datagram that overtook the resend; after it, the resend was lost.
    struct Case
    {
        const char* name;
        uint32_t roundTrip; // a first sample below 20 ms is taken at half
        uint32_t spacing;
    };
    const Case cases[] = {
        {"2 ms, sampled as 1 ms, raised to the floor", 2, 5},
        {"100 ms", 100, 150},
        {"133 ms, just below the ceiling", 133, 199},
        {"134 ms, capped", 134, 200},
        {"1 s, capped", 1000, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtcpPeer p;
        establishWithRoundTrip(p, c.roundTrip);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(1000, p.sendPacket(1000, uint8_t(i)));
        }
        const uint32_t hole = kFirst + 1000;
        // base = hole, one entry [0, 999]
        const Bytes gap = {10, 0, 8, uint8_t(hole), uint8_t(hole >> 8), 0, 0, 0, 0, 0xE7, 0x03};
        auto resentAfterReport = [&](uint64_t at) {
            size_t before = p.datagrams().size();
            p.now = at;
            EXPECT_TRUE(p.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
            size_t copies = 0;
            for (size_t i = before; i < p.datagrams().size(); ++i) {
                copies += p.datagrams()[i].header.seq == hole && !p.datagrams()[i].payload.empty();
            }
            return copies;
        };
        uint64_t first = p.now + 1;
        EXPECT_EQ(1u, resentAfterReport(first));
        EXPECT_EQ(0u, resentAfterReport(first + c.spacing));
        EXPECT_EQ(1u, resentAfterReport(first + c.spacing + 1));
    }
}

TEST_F(PhonyTcpLostAnswers, TimeoutWithOneOrTwoPacketsOutResendsEachOnceAndBacksOffToOneSecond)
{
    // The common case the three-packet tests miss: the last one or two packets
    // of a burst are out, and they and every answer keep getting lost. After
    // the tail probe (at twice the 20 ms round trip plus 20 ms), each timeout
    // sends the oldest and, when it is another packet, the newest once, at
    // 250, 500 and then 1000 ms intervals.
    for (int packets = 1; packets <= 2; ++packets) {
        SCOPED_TRACE(packets);
        PtcpPeer p;
        establishWithRoundTrip(p, 20);
        for (int i = 0; i < packets; ++i) {
            ASSERT_EQ(1000, p.sendPacket(1000, uint8_t(i)));
        }
        p.datagrams().clear();
        uint64_t start = p.now;
        p.advance(3000);
        std::vector<std::pair<uint64_t, uint32_t>> sent;
        for (const SentDatagram& d : p.datagrams()) {
            ASSERT_FALSE(d.payload.empty());
            sent.emplace_back(d.time - start, d.header.seq);
        }
        const uint32_t newest = packets == 1 ? kFirst : kFirst + 1000;
        std::vector<std::pair<uint64_t, uint32_t>> expected = {{60, newest}};
        for (uint64_t at : {310, 810, 1810, 2810}) {
            expected.emplace_back(at, kFirst);
            if (packets == 2) {
                expected.emplace_back(at, newest);
            }
        }
        EXPECT_EQ(expected, sent);
        EXPECT_EQ(1000u, p.tcp.retransmitTimeout());
    }
}

TEST(PhonyTcpDuplicatedAnswers, CopiesOfOneAcknowledgementAreNotTakenForALoss)
{
    // Four packets out, the first acknowledged, then the same answer three
    // more times. Copies the path made of it (same clock, window and echo)
    // report nothing; three answers a millisecond apart report that later
    // packets arrived while the second did not, and it is resent at once.
    struct Case
    {
        const char* name;
        uint64_t apart;
        size_t copiesOfSecond;
    };
    for (const Case c : {Case{"copies by the path", 0, 1}, Case{"answers 1 ms apart", 1, 2}}) {
        SCOPED_TRACE(c.name);
        PtcpPeer p;
        p.establishPassive();
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(1000, p.sendPacket(1000, uint8_t(i)));
        }
        p.now += 20;
        ASSERT_TRUE(p.deliver(4, 1004));
        uint32_t window = p.tcp.congestionWindow();
        uint32_t threshold = p.tcp.slowStartThreshold();
        for (int i = 0; i < 3; ++i) {
            p.now += c.apart;
            Bytes answer = p.datagram(4, 1004);
            ASSERT_TRUE(p.tcp.notifyPacket(answer.data(), uint32_t(answer.size())));
        }
        size_t copies = 0;
        for (const SentDatagram& d : p.datagrams()) {
            copies += d.header.seq == 1004 && !d.payload.empty();
        }
        EXPECT_EQ(c.copiesOfSecond, copies);
        if (c.apart == 0) {
            EXPECT_EQ(window, p.tcp.congestionWindow());
            EXPECT_EQ(threshold, p.tcp.slowStartThreshold());
        }
    }
}

TEST(PhonyTcpDuplicatedAnswers, CopyArrivingAfterAReportOfHolesIsStillACopy)
{
    // Five packets out, the first acknowledged. The path holds a copy of that
    // answer back and delivers it after the receiver's report that the second
    // is missing (the third arrived). The copy reports nothing, so two more
    // reports, not one, make the three that cut the threshold.
    PtcpPeer p;
    p.establishPassive();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(1000, p.sendPacket(1000, uint8_t(i)));
    }
    const uint32_t hole = 1004;
    // base = hole, one entry [0, 999]
    const Bytes gap = {10, 0, 8, uint8_t(hole), uint8_t(hole >> 8), 0, 0, 0, 0, 0xE7, 0x03};
    p.now += 20;
    const Bytes answer = p.datagram(4, hole);
    ASSERT_TRUE(p.tcp.notifyPacket(answer.data(), uint32_t(answer.size())));
    const uint32_t threshold = p.tcp.slowStartThreshold();
    auto report = [&] {
        p.now += 1;
        ASSERT_TRUE(p.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
    };
    report();
    p.now += 1;
    ASSERT_TRUE(p.tcp.notifyPacket(answer.data(), uint32_t(answer.size())));
    report();
    EXPECT_EQ(threshold, p.tcp.slowStartThreshold());
    report();
    EXPECT_EQ(8u * (CPhonyTcp::kDefaultMtu - CPhonyTcp::kHeaderOverhead), p.tcp.slowStartThreshold());
}

// A burst leaves at once over a path of 10 ms each way and some of its
// packets are lost once. The receiver answers each packet that arrives behind
// a hole at once, with its list of holes; the burst arrives within one
// millisecond, so those answers carry the same acknowledgement, clock, window
// and echo and differ at most in their lists. Each is a report of the loss
// all the same: the packets named missing leave again on the first report,
// and the third sets the threshold to the flight (eight packets at least)
// and starts a recovery that ends, once the holes are filled, with the
// congestion window at the threshold plus eight packets. Taken for copies
// of each other, the reports after the first would leave the threshold
// untouched.
TEST(PhonyTcpBurstBehindAHole, EveryReportCountsAndTheThirdCutsTheThreshold)
{
    const uint32_t mss = CPhonyTcp::kDefaultMtu - CPhonyTcp::kHeaderOverhead;
    const uint32_t packetSize = 300;
    const uint64_t oneWay = 10;
    struct Case
    {
        const char* name;
        int packets;                // all within the first window (five packets of mss)
        std::vector<uint32_t> lost; // places in the burst, from 0
        size_t reports;             // answers to the burst with a list of holes
    };
    const Case cases[] = {
        {"hole at the start", 19, {0}, 18},
        {"hole in the middle", 19, {9}, 9},
        {"two holes", 19, {0, 2}, 17},
        {"three packets behind the hole", 4, {0}, 3},
        {"two packets behind the hole", 3, {0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathConditions conditions;
        conditions.oneWayDelay = uint32_t(oneWay);
        SimPath path(conditions, 1);
        SimEndpoint& sender = *path.ends[0];
        SimEndpoint& receiver = *path.ends[1];
        sender.minPacket = sender.maxPacket = packetSize;
        std::optional<std::pair<uint64_t, uint32_t>> burst; // when it left, its first sequence
        std::map<uint32_t, std::vector<uint64_t>> sentAt;   // by place in the burst
        std::set<uint32_t> dropped;
        std::vector<PhonyTcpSegmentHeader> reports;
        path.dropIf = [&](int from, const PhonyTcpSegmentHeader& header, size_t length) {
            if (from == 1) {
                if (header.optionFlag != 0 && burst && path.now == burst->first + oneWay) {
                    reports.push_back(header);
                }
                return false;
            }
            if (length <= kPtcpHeaderSize || header.controlFlags != 0) {
                return false;
            }
            if (!burst) {
                burst.emplace(path.now, header.seq);
            }
            uint32_t place = (header.seq - burst->second) / packetSize;
            sentAt[place].push_back(path.now - burst->first);
            bool lose = std::find(c.lost.begin(), c.lost.end(), place) != c.lost.end();
            return lose && dropped.insert(place).second;
        };
        path.connect();
        ASSERT_TRUE(path.run([&] { return sender.connected == 1 && receiver.connected == 1; }, 10000));
        const uint32_t thresholdBefore = sender.tcp->slowStartThreshold();
        ASSERT_GT(thresholdBefore, 8 * mss);
        sender.bytesToSend = uint64_t(c.packets) * packetSize;
        ASSERT_TRUE(path.run(
            [&] { return receiver.bytesRead == sender.bytesToSend && sender.tcp->bytesInFlight() == 0; },
            10000));
        EXPECT_EQ(sender.sentHash.value(), receiver.readHash.value());

        // The reports are alike but for their lists, so only their lists
        // tell them from copies the path made.
        ASSERT_EQ(c.reports, reports.size());
        for (const PhonyTcpSegmentHeader& report : reports) {
            EXPECT_EQ(reports[0].ack, report.ack);
            EXPECT_EQ(reports[0].timestamp, report.timestamp);
            EXPECT_EQ(reports[0].window, report.window);
            EXPECT_EQ(reports[0].echo, report.echo);
        }
        // Each lost packet left again on the first report naming it, one
        // round trip after the burst and long before its timeout, and
        // once only: the later reports and the third one's own mark came
        // within the resend spacing.
        for (const auto& [place, times] : sentAt) {
            SCOPED_TRACE(place);
            std::vector<uint64_t> expected = {0};
            if (dropped.count(place) != 0) {
                expected.push_back(2 * oneWay);
            }
            EXPECT_EQ(expected, times);
        }
        EXPECT_EQ(size_t(c.packets), sentAt.size());
        if (c.reports >= 3) {
            const uint32_t threshold = std::max(uint32_t(c.packets) * packetSize, 8 * mss);
            EXPECT_EQ(threshold, sender.tcp->slowStartThreshold());
            EXPECT_EQ(threshold + 8 * mss, sender.tcp->congestionWindow());
        } else {
            EXPECT_EQ(thresholdBefore, sender.tcp->slowStartThreshold());
            EXPECT_LT(sender.tcp->congestionWindow(), 8 * mss);
        }
    }
}

// A reader whose peer filled the window to below one packet (1135 bytes are
// left of 64 KiB); the test stands in for the peer and loses what it likes.
class PhonyTcpReopenedWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        reader.tcp.setOption(1, 10);
        reader.establishPassive();
        for (int i = 0; i < 46; ++i) {
            ASSERT_TRUE(reader.deliver(edge, 4, Bytes(1400, uint8_t(i))));
            edge += 1400;
        }
        reader.advance(20);
        ASSERT_EQ(1135u, reader.datagrams().back().header.window);
        readUpTo = edge;
        edge += 1135;
    }
    // Reads everything; answers when, on the test's clock, the window opened.
    uint64_t drain()
    {
        for (;;) {
            Memory::CPacket packet;
            if (reader.tcp.recv(packet, true) < 0) {
                break;
            }
            reader.tcp.pop();
        }
        return reader.now;
    }
    // Times of the reader's datagrams since `since`, every one a pure
    // acknowledgement that opens the window.
    std::vector<uint64_t> announcements(uint64_t since)
    {
        std::vector<uint64_t> times;
        for (const SentDatagram& d : reader.datagrams()) {
            EXPECT_GE(d.header.window, CPhonyTcp::kMaxPacketSize);
            EXPECT_TRUE(d.payload.empty());
            times.push_back(d.time - since);
        }
        return times;
    }
    PtcpPeer reader;
    uint32_t readUpTo = 4;
    uint32_t edge = 4; // of the window the peer was told before it opened
};

TEST_F(PhonyTcpReopenedWindow, IsAnnouncedFourTimesMoreAndThenNoMore)
{
    // The announcement may be lost, and then the peer waits for its probe
    // or timeout: it is repeated at 40, 120, 280 and 600 ms, and that is all.
    reader.datagrams().clear();
    uint64_t freedAt = drain();
    reader.advance(5000);
    EXPECT_EQ((std::vector<uint64_t>{0, 40, 120, 280, 600}), announcements(freedAt));
    EXPECT_EQ(readUpTo, reader.datagrams().back().header.ack);
}

TEST_F(PhonyTcpReopenedWindow, IsAnnouncedOnThroughACopyThePeerSentBeforeItOpened)
{
    // The peer sent a whole packet past the closed window's edge, which the
    // reader could not take. The window opens, the announcement is lost, and
    // a copy of that packet arrives (the peer's tail probe, sent without
    // having heard of the window): it fits now, but its acknowledgement is
    // lost too. The copy proves nothing, so the window is announced on;
    // only data starting at the old edge or beyond shows the peer heard it.
    ASSERT_TRUE(reader.deliver(readUpTo, 4, Bytes(1400, 0xC0)));
    reader.advance(20);
    reader.datagrams().clear();
    uint64_t freedAt = drain();
    reader.advance(50);
    ASSERT_TRUE(reader.deliver(readUpTo, 4, Bytes(1400, 0xC0)));
    reader.advance(80);
    ASSERT_GE(readUpTo + 1400, edge);
    ASSERT_TRUE(reader.deliver(readUpTo + 1400, 4, Bytes(1400, 0xC1)));
    reader.advance(1000);
    // 60 and 140: the delayed acknowledgements of the copy and of the new data.
    EXPECT_EQ((std::vector<uint64_t>{0, 40, 60, 120, 140}), announcements(freedAt));
    EXPECT_EQ(readUpTo + 2800, reader.datagrams().back().header.ack);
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
