#include "korvel/tou/ptcp/UdpSendBuffer.h"

#include "PtcpLog.h"

namespace Korvel::Tou {

using Memory::CPacket;

CUdpSendBuffer::CUdpSendBuffer(uint32_t capacity) : CFifoBuffer(capacity) {}

CUdpSendBuffer::~CUdpSendBuffer() = default;

int CUdpSendBuffer::write(const CPacket& packet, uint32_t* written)
{
    uint32_t n = 0;
    int result = writeOffsetLocked(packet, 0, &n);
    if (result == resultOk) {
        m_length += n;
    } else {
        n = 0;
    }
    if (written) {
        *written = n;
    }
    return result;
}

int CUdpSendBuffer::writeOffsetLocked(const CPacket& packet, uint32_t offset, uint32_t* written)
{
    if (!packet.valid()) {
        PTCP_LOG(PTCP_ERROR, "%s %d invalid param!\n", __FILE__, __LINE__);
        return resultInvalid;
    }
    uint32_t size = uint32_t(packet.size());
    if (size == 0) {
        PTCP_LOG(PTCP_ERROR, "%s:%d, invalid param, packet size=0\n", __FILE__, __LINE__);
        return resultInvalid;
    }
    if (m_closed) {
        return resultClosed;
    }
    if (uint64_t(offset) + m_length >= m_capacity || m_capacity - m_length < size) {
        return resultAgain;
    }
    m_packets.push_back(packet);
    if (written) {
        *written = size;
    }
    return resultOk;
}

int CUdpSendBuffer::readOffset(ScatterEntry* out, int* count, uint32_t length, uint32_t offset,
                               uint32_t* readLength)
{
    return readOffsetLocked(out, count, length, offset, readLength);
}

int CUdpSendBuffer::readOffsetLocked(ScatterEntry* out, int* count, uint32_t /*length*/, uint32_t offset,
                                     uint32_t* readLength)
{
    if (!readLength || !count || !out) {
        PTCP_LOG(PTCP_ERROR, "%s %d invalid param!\n", __FILE__, __LINE__);
        return resultInvalid;
    }
    if (offset >= m_length) {
        PTCP_LOG(PTCP_ERROR, "%s:%d, offset=%u, data_length=%u\n", __FILE__, __LINE__, offset, m_length);
        return m_closed ? resultClosed : resultAgain;
    }
    size_t index = 0;
    uint32_t remaining = offset;
    if (offset >= m_hintOffset && m_hintIndex < m_packets.size()) {
        index = m_hintIndex;
        remaining = offset - m_hintOffset;
    }
    for (; index < m_packets.size(); ++index) {
        const CPacket& packet = m_packets[index];
        uint32_t size = uint32_t(packet.size());
        if (remaining == 0) {
            out->data = packet.getBuffer();
            out->length = size;
            *readLength = size;
            *count = 1;
            m_hintOffset = offset;
            m_hintIndex = index;
            return resultOk;
        }
        if (size > remaining) {
            PTCP_LOG(PTCP_ERROR, "offset[%u] is less than size[%u]!\n", remaining, size);
            return resultInvalid;
        }
        remaining -= size;
    }
    PTCP_LOG(PTCP_ERROR, "%s %d offset[%d] process crushed!\n", __FILE__, __LINE__, int(offset));
    return resultInvalid;
}

bool CUdpSendBuffer::consumeReadData(uint32_t length)
{
    if (length > m_length) {
        PTCP_LOG(PTCP_ERROR, "consume length[%u] is larger than data length[%u]\n", length, m_length);
        return false;
    }
    // Check the packet boundary before anything is removed, so a refused
    // acknowledgement leaves the buffer as it was.
    uint32_t remaining = length;
    for (const CPacket& packet : m_packets) {
        if (remaining == 0) {
            break;
        }
        uint32_t size = uint32_t(packet.size());
        if (remaining < size) {
            PTCP_LOG(PTCP_ERROR, "len[%u] is less than packet size[%u]\n", remaining, size);
            return false;
        }
        remaining -= size;
    }
    remaining = length;
    size_t removed = 0;
    while (remaining > 0) {
        remaining -= uint32_t(m_packets.front().size());
        m_packets.pop_front();
        ++removed;
    }
    if (removed <= m_hintIndex && length <= m_hintOffset) {
        m_hintIndex -= removed;
        m_hintOffset -= length;
    } else {
        m_hintIndex = 0;
        m_hintOffset = 0;
    }
    m_length -= length;
    m_readPosition = 0;
    return true;
}

} // namespace Korvel::Tou
