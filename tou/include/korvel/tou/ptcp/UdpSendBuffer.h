#pragma once

#include "korvel/tou/ptcp/FifoBuffer.h"

namespace Korvel::Tou {

// Every packet the application wrote, kept until the peer acknowledges it.
// Acknowledgements fall on packet boundaries because segments carry whole packets.
class CUdpSendBuffer : public CFifoBuffer
{
public:
    explicit CUdpSendBuffer(uint32_t capacity);
    ~CUdpSendBuffer() override;

    int write(const Memory::CPacket& packet, uint32_t* written) override;
    int readOffset(ScatterEntry* out, int* count, uint32_t length, uint32_t offset,
                   uint32_t* readLength) override;
    bool consumeReadData(uint32_t length) override;
    int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, uint32_t* written) override;
    int readOffsetLocked(ScatterEntry* out, int* count, uint32_t length, uint32_t offset,
                         uint32_t* readLength);

    size_t packetCount() const { return m_packets.size(); }

private:
    std::deque<Memory::CPacket> m_packets;
    // Where the last read found its packet: new data is read at rising
    // offsets, so the next search starts there instead of at the front.
    uint32_t m_hintOffset = 0;
    size_t m_hintIndex = 0;
};

} // namespace Korvel::Tou
