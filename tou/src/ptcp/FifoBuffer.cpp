#include "korvel/tou/ptcp/FifoBuffer.h"

#include "PtcpLog.h"

namespace Korvel::Tou {

CFifoBuffer::CFifoBuffer(uint32_t capacity)
    : m_capacity(capacity), m_length(0), m_readPosition(0), m_closed(0)
{
}

CFifoBuffer::~CFifoBuffer() = default;

int CFifoBuffer::read(Memory::CPacket& /*out*/, bool /*peek*/)
{
    PTCP_LOG(PTCP_ERROR, "%s %s is not support!\n", __FILE__, __func__);
    return resultUnsupported;
}

void CFifoBuffer::pop()
{
    PTCP_LOG(PTCP_ERROR, "%s %s is not support!\n", __FILE__, __func__);
}

int CFifoBuffer::write(const Memory::CPacket& /*packet*/, uint32_t* /*written*/)
{
    PTCP_LOG(PTCP_ERROR, "%s %s is not support!\n", __FILE__, __func__);
    return resultUnsupported;
}

int CFifoBuffer::readOffset(ScatterEntry* /*out*/, int* /*count*/, uint32_t /*length*/, uint32_t /*offset*/,
                            uint32_t* /*readLength*/)
{
    PTCP_LOG(PTCP_ERROR, "%s %s is not support!\n", __FILE__, __func__);
    return resultInvalid;
}

int CFifoBuffer::writeOffset(const Memory::CPacket& /*packet*/, uint32_t /*offset*/, uint32_t* /*written*/)
{
    PTCP_LOG(PTCP_ERROR, "%s %s is not support!\n", __FILE__, __func__);
    return resultInvalid;
}

bool CFifoBuffer::consumeReadData(uint32_t /*length*/)
{
    PTCP_LOG(PTCP_ERROR, "%s %s is not support!\n", __FILE__, __func__);
    return false;
}

int CFifoBuffer::writeOffsetLocked(const Memory::CPacket& /*packet*/, uint32_t /*offset*/,
                                   uint32_t* /*written*/)
{
    return resultInvalid;
}

bool CFifoBuffer::setCapacity(uint32_t size)
{
    if (size == 0) {
        PTCP_LOG(
            PTCP_WARN,
            "%s %d buffer do not support set zero size!please check user logic whether or  not crushed\n",
            __FILE__, __LINE__);
        return false;
    }
    if (size < m_length) {
        PTCP_LOG(PTCP_ERROR, "%s %d new size[%u] is lower data length[%u]\n", __FILE__, __LINE__, size,
                 m_length);
        return false;
    }
    m_capacity = size;
    return true;
}

bool CFifoBuffer::getBuffered(uint32_t* out) const
{
    if (!out) {
        return false;
    }
    *out = m_length;
    return true;
}

void CFifoBuffer::getWriteRemaining(uint32_t* out) const
{
    if (!out) {
        PTCP_LOG(PTCP_ERROR, "%s %d remaining invalid param\n", __FILE__, __LINE__);
        return;
    }
    *out = m_capacity - m_length;
}

bool CFifoBuffer::consumeWriteBuffer(uint32_t n)
{
    if (n == 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d invalied param!\n", __FILE__, __LINE__);
        return false;
    }
    if (n > m_capacity - m_length) {
        PTCP_LOG(PTCP_ERROR, "%s %d used[%u] is larger than left length[%u]\n", __FILE__, __LINE__, n,
                 m_capacity - m_length);
        return false;
    }
    m_length += n;
    return true;
}

} // namespace Korvel::Tou
