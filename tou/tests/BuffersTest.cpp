#include <gtest/gtest.h>

#include <cstring>

#include "korvel/tou/ptcp/ReceiverBuffer.h"
#include "korvel/tou/ptcp/UdpSendBuffer.h"

namespace Korvel::Tou {
namespace {

using Memory::CPacket;

CPacket makePacket(uint32_t size, uint8_t fill)
{
    CPacket packet(int(size), 0);
    std::vector<uint8_t> bytes(size, fill);
    std::memcpy(packet.getBuffer(), bytes.data(), size);
    return packet;
}

TEST(ReceiverBuffer, RefusesAPacketThatWouldPassTheCapacity)
{
    CReceiverBuffer buffer(100);
    uint32_t written = 0;
    ASSERT_EQ(1, buffer.writeOffset(makePacket(60, 1), 0, &written));
    ASSERT_TRUE(buffer.consumeWriteBuffer(60));
    EXPECT_EQ(2, buffer.writeOffset(makePacket(1, 2), 40, &written));
    EXPECT_EQ(1, buffer.writeOffset(makePacket(1, 2), 39, &written));
    EXPECT_EQ(0, buffer.writeOffset(CPacket(), 0, &written));
}

TEST(ReceiverBuffer, DrainsOutOfOrderPacketsWhenTheGapFills)
{
    CReceiverBuffer buffer(1000);
    uint32_t written = 0;
    ASSERT_EQ(1, buffer.writeOffset(makePacket(10, 2), 10, &written));
    ASSERT_EQ(1, buffer.writeOffset(makePacket(10, 3), 20, &written));
    EXPECT_EQ(2u, buffer.outOfOrderCount());
    ASSERT_EQ(1, buffer.writeOffset(makePacket(10, 1), 0, &written));
    EXPECT_EQ(0u, buffer.outOfOrderCount());
    EXPECT_EQ(0u, buffer.mapBase());
    ASSERT_TRUE(buffer.consumeWriteBuffer(30));
    for (uint8_t expected = 1; expected <= 3; ++expected) {
        CPacket out;
        ASSERT_EQ(1, buffer.read(out, false));
        EXPECT_EQ(expected, out.getBuffer()[0]);
    }
    EXPECT_EQ(0u, buffer.buffered());
}

TEST(ReceiverBuffer, PeekKeepsThePacketUntilPop)
{
    CReceiverBuffer buffer(1000);
    uint32_t written = 0;
    buffer.writeOffset(makePacket(5, 7), 0, &written);
    buffer.writeOffset(makePacket(6, 8), 0, &written);
    buffer.consumeWriteBuffer(11);
    CPacket a, b;
    ASSERT_EQ(1, buffer.read(a, true));
    ASSERT_EQ(1, buffer.read(b, true));
    EXPECT_EQ(a.getBuffer(), b.getBuffer());
    EXPECT_EQ(11u, buffer.buffered());
    buffer.pop();
    EXPECT_EQ(6u, buffer.buffered());
    ASSERT_EQ(1, buffer.read(a, false));
    EXPECT_EQ(6, a.size());
    EXPECT_EQ(2, buffer.read(a, true));
    // Popping an empty buffer leaves the accounting alone.
    buffer.pop();
    EXPECT_EQ(0u, buffer.buffered());
}

TEST(ReceiverBuffer, RefusesOverlappingOutOfOrderPacketsButTakesIdenticalResends)
{
    CReceiverBuffer buffer(1000);
    uint32_t written = 0;
    ASSERT_EQ(1, buffer.writeOffset(makePacket(10, 1), 10, &written));
    EXPECT_EQ(1, buffer.writeOffset(makePacket(10, 1), 10, &written));
    EXPECT_EQ(0, buffer.writeOffset(makePacket(12, 1), 10, &written));
    EXPECT_EQ(0, buffer.writeOffset(makePacket(10, 1), 15, &written));
    EXPECT_EQ(0, buffer.writeOffset(makePacket(10, 1), 5, &written));
    EXPECT_EQ(1u, buffer.outOfOrderCount());
    ASSERT_EQ(1, buffer.writeOffset(makePacket(10, 1), 0, &written));
    EXPECT_EQ(0u, buffer.outOfOrderCount());
}

TEST(ReceiverBuffer, CapacityChangesNeverDropData)
{
    CReceiverBuffer buffer(100);
    uint32_t written = 0;
    buffer.writeOffset(makePacket(50, 1), 0, &written);
    buffer.consumeWriteBuffer(50);
    EXPECT_FALSE(buffer.setCapacity(0));
    EXPECT_FALSE(buffer.setCapacity(49));
    EXPECT_TRUE(buffer.setCapacity(100));
    EXPECT_TRUE(buffer.setCapacity(50));
    EXPECT_FALSE(buffer.consumeWriteBuffer(1));
    EXPECT_FALSE(buffer.consumeWriteBuffer(0));
}

class SendBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uint32_t written = 0;
        ASSERT_EQ(1, buffer.write(makePacket(100, 1), &written));
        ASSERT_EQ(100u, written);
        ASSERT_EQ(1, buffer.write(makePacket(50, 2), &written));
        ASSERT_EQ(150u, buffer.buffered());
    }
    CUdpSendBuffer buffer{1000};
};

TEST_F(SendBufferTest, FindsWholePacketsByOffsetOnly)
{
    ScatterEntry entry{};
    int count = 0;
    uint32_t length = 0;
    ASSERT_EQ(1, buffer.readOffset(&entry, &count, 50, 100, &length));
    EXPECT_EQ(50u, length);
    EXPECT_EQ(1, count);
    EXPECT_EQ(2, static_cast<const uint8_t*>(entry.data)[0]);
    EXPECT_EQ(0, buffer.readOffset(&entry, &count, 50, 50, &length));
    EXPECT_EQ(2, buffer.readOffset(&entry, &count, 50, 150, &length));
    EXPECT_EQ(0, buffer.readOffset(&entry, &count, 50, 0, nullptr));
}

TEST_F(SendBufferTest, ReleasesAcknowledgedPacketsOnBoundariesOnly)
{
    // A count that splits a packet is refused before anything is removed.
    EXPECT_FALSE(buffer.consumeReadData(120));
    EXPECT_EQ(150u, buffer.buffered());
    EXPECT_EQ(2u, buffer.packetCount());
    EXPECT_FALSE(buffer.consumeReadData(151));
    EXPECT_TRUE(buffer.consumeReadData(150));
    EXPECT_EQ(0u, buffer.buffered());
    EXPECT_EQ(0u, buffer.packetCount());
}

TEST_F(SendBufferTest, RefusesEmptyAndOversizedPackets)
{
    uint32_t written = 7;
    EXPECT_EQ(0, buffer.write(CPacket(), &written));
    CPacket empty(10, 0);
    empty.resize(0);
    EXPECT_EQ(0, buffer.write(empty, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(150u, buffer.buffered());
    EXPECT_EQ(2, buffer.write(makePacket(851, 1), &written));
    EXPECT_EQ(1, buffer.write(makePacket(849, 1), &written));
}

TEST(FifoBuffer, BaseOperationsRefuse)
{
    CFifoBuffer buffer(10);
    CPacket packet;
    uint32_t n = 0;
    EXPECT_EQ(-1, buffer.read(packet, false));
    EXPECT_EQ(-1, buffer.write(packet, &n));
    EXPECT_FALSE(buffer.consumeReadData(1));
    uint32_t remaining = 0;
    buffer.getWriteRemaining(&remaining);
    EXPECT_EQ(10u, remaining);
}

} // namespace
} // namespace Korvel::Tou
