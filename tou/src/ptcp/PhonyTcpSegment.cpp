#include "korvel/tou/ptcp/PhonyTcpSegment.h"

#include "korvel/utils/ByteOrder.h"

namespace Korvel::Tou {

using namespace Korvel::Utils;

void PhonyTcpSegmentHeader::encode(uint8_t out[kPtcpHeaderSize]) const
{
    putBig32(out, magic);
    putBig32(out + 4, seq);
    putBig32(out + 8, ack);
    out[12] = optionFlag;
    out[13] = controlFlags;
    putBig16(out + 14, window);
    putBig32(out + 16, timestamp);
    putBig32(out + 20, echo);
}

bool PhonyTcpSegmentHeader::decode(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < kPtcpHeaderSize) {
        return false;
    }
    magic = getBig32(bytes);
    seq = getBig32(bytes + 4);
    ack = getBig32(bytes + 8);
    optionFlag = bytes[12];
    controlFlags = bytes[13];
    window = getBig16(bytes + 14);
    timestamp = getBig32(bytes + 16);
    echo = getBig32(bytes + 20);
    return true;
}

size_t PhonyTcpGapList::build(uint32_t rcvNext, const std::vector<PhonyTcpRange>& ranges, uint8_t* out)
{
    if (ranges.empty()) {
        return 0;
    }
    uint8_t* entries = out + 7;
    int count = 0;
    auto addEntry = [&](uint32_t start, uint32_t end) {
        putLittle32(entries + 4 * count, (start & 0xFFFFu) | ((end & 0xFFFFu) << 16));
        ++count;
    };
    // Offsets are 16-bit: an entry reaching beyond 64 KiB past receive-next
    // would alias another range, so the list ends before it.
    uint32_t firstEnd = ranges[0].seq - rcvNext - 1;
    if (firstEnd > 0xFFFFu) {
        return 0;
    }
    addEntry(0, firstEnd);
    for (size_t i = 1; i < ranges.size() && count < kMaxEntries; ++i) {
        uint32_t previousEnd = ranges[i - 1].seq + ranges[i - 1].length;
        if (ranges[i].seq == previousEnd) {
            continue;
        }
        uint32_t start = previousEnd - rcvNext;
        uint32_t end = ranges[i].seq - rcvNext - 1;
        if (end > 0xFFFFu) {
            break;
        }
        addEntry(start, end);
    }
    out[0] = uint8_t(6 + 4 * count);
    out[1] = 0;
    out[2] = uint8_t(4 + 4 * count);
    putLittle32(out + 3, rcvNext);
    return size_t(7 + 4 * count);
}

int PhonyTcpGapList::parse(const uint8_t* bytes, size_t available, std::vector<Gap>* gaps)
{
    if (available < 1) {
        return -1;
    }
    size_t blockLength = bytes[0];
    if (blockLength + 1 > available) {
        return -1;
    }
    size_t pos = 1;
    size_t end = 1 + blockLength;
    while (pos < end) {
        if (end - pos < 2) {
            return -1;
        }
        uint8_t kind = bytes[pos];
        size_t optionLength = bytes[pos + 1];
        pos += 2;
        if (optionLength > end - pos) {
            return -1;
        }
        if (kind == 0) {
            if (optionLength < 4 || (optionLength - 4) % 4 != 0) {
                return -1;
            }
            uint32_t base = getLittle32(bytes + pos);
            for (size_t off = 4; off < optionLength; off += 4) {
                uint32_t word = getLittle32(bytes + pos + off);
                if (gaps) {
                    gaps->push_back(Gap{base + (word & 0xFFFFu), base + (word >> 16)});
                }
            }
        }
        pos += optionLength;
    }
    return int(end);
}

} // namespace Korvel::Tou
