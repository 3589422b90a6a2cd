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
