#include <gtest/gtest.h>

#include "korvel/tou/ptcp/ByteStream.h"

namespace Korvel::Tou {
namespace {

TEST(ByteStream, ReadsNetworkOrderAndRefusesShortReads)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    CByteStream stream(bytes, sizeof bytes);
    uint16_t v16 = 0;
    uint32_t v24 = 0;
    uint8_t v8 = 0;
    ASSERT_TRUE(stream.readUint16(&v16));
    EXPECT_EQ(0x0102, v16);
    ASSERT_TRUE(stream.readUint24(&v24));
    EXPECT_EQ(0x030405u, v24);
    uint32_t v32 = 0;
    EXPECT_FALSE(stream.readUint32(&v32));
    EXPECT_TRUE(stream.skip(1));
    ASSERT_TRUE(stream.readByte(&v8));
    EXPECT_EQ(0x07, v8);
    EXPECT_FALSE(stream.readByte(&v8));
    EXPECT_FALSE(stream.skip(1));
    EXPECT_FALSE(stream.readByte(nullptr));
}

TEST(ByteStream, HostOrderIsLittleEndian)
{
    CByteStream stream(CByteStream::hostOrder);
    stream.writeUint32(0x11223344u);
    ASSERT_EQ(4u, stream.length());
    EXPECT_EQ(0x44, stream.data()[0]);
    EXPECT_EQ(0x11, stream.data()[3]);
    uint32_t back = 0;
    ASSERT_TRUE(stream.readUint32(&back));
    EXPECT_EQ(0x11223344u, back);
}

TEST(ByteStream, GrowsByHalfAndKeepsUnreadBytes)
{
    CByteStream stream;
    EXPECT_EQ(4096u, stream.capacity());
    for (int i = 0; i < 4096; ++i) {
        stream.writeByte(uint8_t(i));
    }
    EXPECT_EQ(4096u, stream.capacity());
    stream.writeByte(0xAB);
    EXPECT_EQ(6144u, stream.capacity());
    uint8_t first = 1;
    ASSERT_TRUE(stream.readByte(&first));
    EXPECT_EQ(0, first);
    EXPECT_EQ(4096u, stream.length());
}

TEST(ByteStream, SnapshotRestoreFailsAfterTheArrayChanged)
{
    CByteStream stream;
    stream.writeUint16(7);
    CByteStream::Position mark = stream.getReadPosition();
    uint8_t b;
    stream.readByte(&b);
    EXPECT_TRUE(stream.setReadPosition(mark));
    stream.clear();
    EXPECT_FALSE(stream.setReadPosition(mark));
}

} // namespace
} // namespace Korvel::Tou
