#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "PtcpSimulator.h"

namespace Korvel::Tou {
namespace {

using Testing::PathConditions;
using Testing::SimPath;

struct ReliabilityCase
{
    const char* name;
    PathConditions path;
    uint32_t seed;
};

void PrintTo(const ReliabilityCase& c, std::ostream* os)
{
    *os << c.name;
}

class PhonyTcpReliability : public ::testing::TestWithParam<ReliabilityCase>
{
};

constexpr uint64_t kStreamBytes = 3u << 20;

// Runs a full transfer both ways and checks that every packet arrived whole,
// once and in order: the hash covers each packet's size and bytes.
void transferBothWays(SimPath& path, uint64_t bytes)
{
    path.ends[0]->bytesToSend = bytes;
    path.ends[1]->bytesToSend = bytes;
    path.connect();
    bool done = path.run([&] { return path.transferComplete(); }, 30u * 60 * 1000);
    for (auto* end : path.ends) {
        SCOPED_TRACE(end->index);
        EXPECT_EQ(0, end->closed);
        EXPECT_EQ(0, end->refusedDatagrams);
        EXPECT_EQ(1, end->connected);
        EXPECT_EQ(0, end->windowViolations);
    }
    ::testing::Test::RecordProperty("virtual_ms", std::to_string(path.now));
    ASSERT_TRUE(done) << "stalled at " << path.ends[0]->bytesRead << " / " << path.ends[1]->bytesRead;
    EXPECT_EQ(path.ends[0]->packetsQueued, path.ends[1]->packetsRead);
    EXPECT_EQ(path.ends[1]->packetsQueued, path.ends[0]->packetsRead);
    EXPECT_EQ(path.ends[0]->sentHash.value(), path.ends[1]->readHash.value());
    EXPECT_EQ(path.ends[1]->sentHash.value(), path.ends[0]->readHash.value());
}

TEST_P(PhonyTcpReliability, DeliversEveryPacketOnceAndInOrder)
{
    SimPath path(GetParam().path, GetParam().seed);
    transferBothWays(path, kStreamBytes);
}

PathConditions conditions(double loss, double duplicate, double reorder, uint32_t delay)
{
    PathConditions c;
    c.loss = loss;
    c.duplicate = duplicate;
    c.reorder = reorder;
    c.oneWayDelay = delay;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    LossyPaths, PhonyTcpReliability,
    ::testing::Values(ReliabilityCase{"clean", conditions(0, 0, 0, 0), 1},
                      ReliabilityCase{"clean_delay5", conditions(0, 0, 0, 5), 2},
                      ReliabilityCase{"loss1", conditions(0.01, 0, 0, 2), 3},
                      ReliabilityCase{"loss5", conditions(0.05, 0, 0, 2), 4},
                      ReliabilityCase{"loss20", conditions(0.20, 0, 0, 2), 5},
                      ReliabilityCase{"duplicate10", conditions(0, 0.10, 0, 2), 6},
                      ReliabilityCase{"reorder20", conditions(0, 0, 0.20, 2), 7},
                      ReliabilityCase{"loss5_dup5_reorder10", conditions(0.05, 0.05, 0.10, 5), 8},
                      ReliabilityCase{"loss20_dup10_reorder20", conditions(0.20, 0.10, 0.20, 1), 9},
                      ReliabilityCase{"delay25_loss1", conditions(0.01, 0, 0.05, 25), 10}),
    [](const ::testing::TestParamInfo<ReliabilityCase>& param) { return std::string(param.param.name); });

TEST(PhonyTcpRoundTrip, LostAnswersToResendsDoNotInflateTheTimeout)
{
    // Each round one 100-byte packet: its first copy is lost, then every answer
    // to the first resend. Only the next resend gets through with its answer.
    // That answer must time the resend that caused it, so the estimates stay
    // at the path's real round trip instead of swallowing each back-off.
    SimPath path(conditions(0, 0, 0, 2), 1);
    auto* sender = path.ends[0];
    auto* receiver = path.ends[1];
    path.connect();
    ASSERT_TRUE(path.run([&] { return sender->connected && receiver->connected; }, 10000));
    ASSERT_TRUE(path.run([&] { return sender->tcp->bytesInFlight() == 0; }, 10000));

    int copies = 0;
    uint32_t roundEnd = 0;
    uint32_t lastCopySent = 0;
    uint32_t echoOfAnswer = 0;
    path.dropIf = [&](int from, const PhonyTcpSegmentHeader& header, size_t length) {
        if (from == 0 && length == kPtcpHeaderSize + 100) {
            roundEnd = header.seq + 100;
            lastCopySent = header.timestamp;
            return ++copies == 1;
        }
        if (from == 1 && header.ack == roundEnd && copies >= 2) {
            echoOfAnswer = header.echo;
            return copies == 2;
        }
        return false;
    };
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        copies = 0;
        Memory::CPacket packet(100, 0);
        std::memset(packet.getBuffer(), round, 100);
        ASSERT_EQ(100, sender->tcp->send(packet));
        ASSERT_TRUE(path.run(
            [&] { return receiver->packetsRead == uint64_t(round) && sender->tcp->bytesInFlight() == 0; },
            120000));
        EXPECT_EQ(3, copies);
        EXPECT_EQ(lastCopySent, echoOfAnswer);
        EXPECT_LE(sender->tcp->roundTripTime(), 100u);
        EXPECT_LE(sender->tcp->retransmitTimeout(), 600u);
    }
}

// 20 % of all datagrams lost both ways, acknowledgements included, over many
// seeds: a run whose timers ran away would sit idle for tens of seconds at a
// time, far beyond the bound. The time is the simulated clock's.
TEST(PhonyTcpHeavyLoss, EverySeedFinishesByteExactWithoutStalling)
{
    const uint64_t kForward = 1u << 20;
    const uint64_t kBackward = 256u << 10;
    // Lost connect messages alone cost 3 s each; 300 seeds took at most 7.3 s.
    const uint64_t kBoundMs = 15000;
    uint64_t slowest = 0;
    for (uint32_t seed = 1; seed <= 64; ++seed) {
        SCOPED_TRACE(seed);
        SimPath path(conditions(0.20, 0, 0, 1), seed);
        path.ends[0]->bytesToSend = kForward;
        path.ends[1]->bytesToSend = kBackward;
        for (auto* end : path.ends) {
            end->maxPacket = 1292;
        }
        path.connect();
        uint64_t start = path.now;
        bool done = path.run([&] { return path.transferComplete(); }, kBoundMs);
        uint64_t took = path.now - start;
        slowest = std::max(slowest, took);
        ASSERT_TRUE(done) << "stalled at " << path.ends[1]->bytesRead << " of " << kForward << " and "
                          << path.ends[0]->bytesRead << " of " << kBackward;
        EXPECT_EQ(path.ends[0]->sentHash.value(), path.ends[1]->readHash.value());
        EXPECT_EQ(path.ends[1]->sentHash.value(), path.ends[0]->readHash.value());
        EXPECT_EQ(0, path.ends[0]->closed + path.ends[1]->closed);
    }
    ::testing::Test::RecordProperty("slowest_virtual_ms", std::to_string(slowest));
}

TEST(PhonyTcpWrap, TransfersAcrossTheSequenceAndTimestampWrap)
{
    // Both directions start 64 KiB before the sequence wrap, and the 32-bit
    // millisecond timestamps wrap a few hundred milliseconds in.
    SimPath path(conditions(0.05, 0.05, 0.10, 2), 42, 0xFFFFFFFFull - 300);
    for (auto* end : path.ends) {
        end->tcp->setInitialSequence(0xFFFF0000u + 17);
    }
    transferBothWays(path, kStreamBytes);
}

TEST(PhonyTcpWindow, SlowReaderClosesTheWindowAndItsReopeningIsAnnounced)
{
    const uint32_t oneWay = 5;
    SimPath path(conditions(0, 0, 0, oneWay), 7);
    auto* sender = path.ends[0];
    auto* reader = path.ends[1];
    sender->bytesToSend = 1u << 20;
    reader->readPaused = true;
    path.connect();
    // The window closes to less than one packet: the sender stops.
    ASSERT_TRUE(path.run([&] { return reader->lastWindowSent < CPhonyTcp::kMaxPacketSize; }, 60000));
    // Nothing more moves while the reader sleeps; probes keep it alive.
    path.run([] { return false; }, 3000);
    int readable = 0;
    reader->tcp->getOption(4, &readable);
    EXPECT_LE(readable, 0xFFFF);
    EXPECT_GT(readable, 0xFFFF - int(CPhonyTcp::kMaxPacketSize) - 1428);
    EXPECT_EQ(TCP_ESTABLISHED, sender->tcp->state());

    reader->readPaused = false;
    reader->pumpRead();
    uint64_t drained = reader->bytesRead;
    uint64_t resumedAt = path.now;
    ASSERT_TRUE(path.run([&] { return reader->bytesRead > drained; }, 10000));
    // The window update reaches the sender at once, not at its next probe.
    EXPECT_LE(path.now - resumedAt, 2 * oneWay + 20);

    ASSERT_TRUE(path.run([&] { return reader->bytesRead == sender->bytesToSend; }, 60000));
    EXPECT_EQ(sender->sentHash.value(), reader->readHash.value());
    EXPECT_EQ(0, reader->windowViolations);
    EXPECT_EQ(0, sender->closed + reader->closed);
}

TEST(PhonyTcpWindow, ReaderPausedBeyondTheProbeLimitsSurvives)
{
    SimPath path(conditions(0.02, 0, 0, 5), 11);
    auto* reader = path.ends[1];
    path.ends[0]->bytesToSend = 1u << 20;
    reader->readPaused = true;
    path.connect();
    path.run([] { return false; }, 90000);
    EXPECT_EQ(TCP_ESTABLISHED, path.ends[0]->tcp->state());
    reader->readPaused = false;
    ASSERT_TRUE(path.run([&] { return reader->bytesRead == path.ends[0]->bytesToSend; }, 60000));
    EXPECT_EQ(path.ends[0]->sentHash.value(), reader->readHash.value());
}

} // namespace
} // namespace Korvel::Tou
