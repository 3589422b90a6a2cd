#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korvel::Tou {

enum : uint32_t
{
    kPtcpMagic = 0x50544350u
}; // "PTCP"
enum : uint32_t
{
    kPtcpHeaderSize = 24
};
enum : uint8_t
{
    kPtcpFlagControl = 2,
    kPtcpFlagReset = 4
};
enum : uint8_t
{
    kPtcpControlConnect = 0
};
enum : uint8_t
{
    kPtcpOptionEnd = 0,
    kPtcpOptionNoop = 1,
    kPtcpOptionMss = 2,
    kPtcpOptionWindowScale = 3
};

// The fixed header that opens every datagram, in host order. On the wire all
// its fields are big-endian.
struct PhonyTcpSegmentHeader
{
    uint32_t magic = kPtcpMagic;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t optionFlag = 0;
    uint8_t controlFlags = 0;
    uint16_t window = 0;
    uint32_t timestamp = 0;
    uint32_t echo = 0;

    void encode(uint8_t out[kPtcpHeaderSize]) const;
    // False when fewer than 24 bytes are given; the magic is not judged here.
    bool decode(const uint8_t* bytes, size_t length);
};

// A received segment as handed from the decoder to the intake: the header
// in host order and the payload that follows the gap block.
struct PhonyTcpSegment : PhonyTcpSegmentHeader
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// One received data range (sequence, length), kept by the receiver for the
// ranges it holds beyond a gap.
struct PhonyTcpRange
{
    uint32_t seq;
    uint32_t length;
};

// The gap block: the byte ranges a receiver is missing although it holds data
// beyond them. Unlike the header its 32-bit words are little-endian.
class PhonyTcpGapList
{
public:
    enum
    {
        kMaxEntries = 62,
        kMaxBlockSize = 255
    };

    // An absolute, inclusive missing range [start, end].
    struct Gap
    {
        uint32_t start;
        uint32_t end;
    };

    // Writes the block for receive-next rcvNext and the ascending out-of-order
    // ranges into out (at least 255 bytes); answers the block's size, 0 when it
    // would hold no entry.
    static size_t build(uint32_t rcvNext, const std::vector<PhonyTcpRange>& ranges, uint8_t* out);

    // Reads a block at bytes (available bytes up to the datagram's end): the
    // gaps found are appended to gaps and the block's whole size (L + 1) is
    // answered; -1 when a length inside it does not fit the datagram.
    static int parse(const uint8_t* bytes, size_t available, std::vector<Gap>* gaps);
};

} // namespace Korvel::Tou
