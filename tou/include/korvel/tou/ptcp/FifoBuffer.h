#pragma once

#include <cstdint>
#include <deque>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/Packet.h"
#include "korvel/tou/ptcp/ScatterEntry.h"

namespace Korvel::Tou {

// Byte accounting, a lock and a packet queue shared by the two PhonyTcp
// buffers. Data operations answer 1 success, 2 full or nothing to read,
// 3 closed, 0 invalid argument or inconsistency, -1 not supported.
class CFifoBuffer
{
public:
    enum Result
    {
        resultInvalid = 0,
        resultOk = 1,
        resultAgain = 2,
        resultClosed = 3,
        resultUnsupported = -1
    };

    explicit CFifoBuffer(uint32_t capacity);
    virtual ~CFifoBuffer();
    CFifoBuffer(const CFifoBuffer&) = delete;
    CFifoBuffer& operator=(const CFifoBuffer&) = delete;

    virtual int read(Memory::CPacket& out, bool peek);
    virtual void pop();
    virtual int write(const Memory::CPacket& packet, uint32_t* written);
    virtual int readOffset(ScatterEntry* out, int* count, uint32_t length, uint32_t offset,
                           uint32_t* readLength);
    virtual int writeOffset(const Memory::CPacket& packet, uint32_t offset, uint32_t* written);
    virtual bool consumeReadData(uint32_t length);
    virtual int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, uint32_t* written);

    bool setCapacity(uint32_t size);
    bool getBuffered(uint32_t* out) const;
    void getWriteRemaining(uint32_t* out) const;
    bool consumeWriteBuffer(uint32_t n);

    uint32_t capacity() const { return m_capacity; }
    uint32_t buffered() const { return m_length; }
    uint32_t writeRemaining() const { return m_capacity - m_length; }

protected:
    uint32_t m_capacity;
    uint32_t m_length;
    uint32_t m_readPosition;
    uint32_t m_closed;
    Infra::CMutex m_mutex;
    std::deque<Memory::CPacket> m_queue;
};

} // namespace Korvel::Tou
