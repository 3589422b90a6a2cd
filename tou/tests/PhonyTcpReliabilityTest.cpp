#include <gtest/gtest.h>

#include "PtcpSimulator.h"

namespace Korvel::Tou {
namespace {

using Testing::PathConditions;
using Testing::SimPath;

struct ReliabilityCase {
  const char* name;
  PathConditions path;
  uint32_t seed;
};

void PrintTo(const ReliabilityCase& c, std::ostream* os) { *os << c.name; }

class PhonyTcpReliability : public ::testing::TestWithParam<ReliabilityCase> {};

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

} // namespace
} // namespace Korvel::Tou
