#pragma once

#include <map>

#include "korvel/tou/ptcp/FifoBuffer.h"

namespace Korvel::Tou {

// Received packets in order until the application reads them; packets that
// arrived ahead of a gap wait in a map until the gap is filled.
class CReceiverBuffer : public CFifoBuffer
{
public:
    explicit CReceiverBuffer(uint32_t capacity);
    ~CReceiverBuffer() override;

    int read(Memory::CPacket& out, bool peek) override;
    void pop() override;
    int writeOffset(const Memory::CPacket& packet, uint32_t offset, uint32_t* written) override;
    int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, uint32_t* written) override;
    int readOffsetLocked(Memory::CPacket& out, uint32_t offset, uint32_t* n, bool peek);

    size_t outOfOrderCount() const { return m_outOfOrder.size(); }
    uint32_t mapBase() const { return m_mapBase; }
    size_t inOrderCount() const { return m_queue.size(); }

private:
    std::map<uint32_t, Memory::CPacket> m_outOfOrder;
    uint32_t m_mapBase;
    uint32_t m_outOfOrderBytes;
};

} // namespace Korvel::Tou
