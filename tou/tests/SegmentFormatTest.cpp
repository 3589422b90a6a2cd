#include <gtest/gtest.h>

#include <vector>

#include "korvel/tou/ptcp/PhonyTcpSegment.h"

namespace Korvel::Tou {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PhonyTcpSegmentFormat, HeaderGoldenBytesAreBigEndian)
{
    PhonyTcpSegmentHeader header;
    header.seq = 0x01020304;
    header.ack = 0xA0B0C0D0;
    header.optionFlag = 1;
    header.controlFlags = kPtcpFlagControl;
    header.window = 0xBEEF;
    header.timestamp = 0x11223344;
    header.echo = 0x55667788;
    uint8_t out[kPtcpHeaderSize];
    header.encode(out);
    const Bytes golden = {0x50, 0x54, 0x43, 0x50, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0,
                          0x01, 0x02, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(golden, Bytes(out, out + sizeof out));

    PhonyTcpSegmentHeader back;
    ASSERT_TRUE(back.decode(out, sizeof out));
    EXPECT_EQ(kPtcpMagic, back.magic);
    EXPECT_EQ(header.seq, back.seq);
    EXPECT_EQ(header.ack, back.ack);
    EXPECT_EQ(header.window, back.window);
    EXPECT_EQ(header.timestamp, back.timestamp);
    EXPECT_EQ(header.echo, back.echo);
    EXPECT_EQ(1, back.optionFlag);
    EXPECT_EQ(kPtcpFlagControl, back.controlFlags);
    EXPECT_FALSE(back.decode(out, 23));
}

TEST(PhonyTcpSegmentFormat, GapBlockListsHolesLittleEndianAndSkipsContiguousRanges)
{
    const uint32_t r = 0x10000000;
    std::vector<PhonyTcpRange> ranges = {{r + 100, 100}, {r + 300, 100}, {r + 400, 50}};
    uint8_t out[256];
    size_t n = PhonyTcpGapList::build(r, ranges, out);
    const Bytes golden = {14, 0, 12, 0x00, 0x00, 0x00, 0x10, 0, 0, 99, 0, 200, 0, 0x2B, 0x01};
    EXPECT_EQ(golden, Bytes(out, out + n));

    std::vector<PhonyTcpGapList::Gap> gaps;
    ASSERT_EQ(int(n), PhonyTcpGapList::parse(out, n, &gaps));
    ASSERT_EQ(2u, gaps.size());
    EXPECT_EQ(r, gaps[0].start);
    EXPECT_EQ(r + 99, gaps[0].end);
    EXPECT_EQ(r + 200, gaps[1].start);
    EXPECT_EQ(r + 299, gaps[1].end);

    EXPECT_EQ(0u, PhonyTcpGapList::build(r, {}, out));
}

TEST(PhonyTcpSegmentFormat, GapBlockHoldsAtMost62EntriesAndStopsBefore64KiB)
{
    const uint32_t r = 0xFFFFFF00; // the offsets wrap with the sequence space
    std::vector<PhonyTcpRange> ranges;
    for (uint32_t i = 0; i < 70; ++i) {
        ranges.push_back({r + 20 * i + 10, 10});
    }
    uint8_t out[256];
    size_t n = PhonyTcpGapList::build(r, ranges, out);
    EXPECT_EQ(255u, n);
    EXPECT_EQ(254, out[0]);
    EXPECT_EQ(252, out[2]);
    std::vector<PhonyTcpGapList::Gap> gaps;
    ASSERT_EQ(255, PhonyTcpGapList::parse(out, n, &gaps));
    ASSERT_EQ(62u, gaps.size());
    EXPECT_EQ(r + 20 * 61, gaps[61].start);
    EXPECT_EQ(r + 20 * 61 + 9, gaps[61].end);

    // An entry whose end lies beyond 16-bit offsets would alias another range.
    std::vector<PhonyTcpRange> far = {{r + 1000, 10}, {r + 70000, 10}};
    n = PhonyTcpGapList::build(r, far, out);
    gaps.clear();
    ASSERT_EQ(int(n), PhonyTcpGapList::parse(out, n, &gaps));
    EXPECT_EQ(1u, gaps.size());
}

TEST(PhonyTcpSegmentFormat, MalformedGapBlocksAreRefused)
{
    struct Case
    {
        const char* name;
        Bytes block;
        size_t available;
    };
    const Case cases[] = {
        {"length beyond datagram", {10, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 10},
        {"option length below 4", {4, 0, 2, 0, 0}, 5},
        {"option length not 4 + 4n", {9, 0, 7, 0, 0, 0, 0, 1, 2, 3}, 10},
        {"option beyond block", {6, 0, 8, 0, 0, 0, 0}, 20},
        {"kind without length", {1, 0}, 2},
        {"empty datagram rest", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes padded = c.block;
        padded.resize(std::max<size_t>(c.available, padded.size()) + 1);
        std::vector<PhonyTcpGapList::Gap> gaps;
        EXPECT_EQ(-1, PhonyTcpGapList::parse(padded.data(), c.available, &gaps));
    }
    // Unknown kinds are skipped by their length.
    Bytes withUnknown = {14, 9, 2, 0xAA, 0xBB, 0, 8, 5, 0, 0, 0, 1, 0, 2, 0};
    std::vector<PhonyTcpGapList::Gap> gaps;
    EXPECT_EQ(15, PhonyTcpGapList::parse(withUnknown.data(), withUnknown.size(), &gaps));
    ASSERT_EQ(1u, gaps.size());
    EXPECT_EQ(6u, gaps[0].start);
    EXPECT_EQ(7u, gaps[0].end);
}

} // namespace
} // namespace Korvel::Tou
