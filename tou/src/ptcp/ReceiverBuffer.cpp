#include "korvel/tou/ptcp/ReceiverBuffer.h"

#include <iterator>

#include "PtcpLog.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;
using Memory::CPacket;

CReceiverBuffer::CReceiverBuffer(uint32_t capacity)
    : CFifoBuffer(capacity), m_mapBase(0), m_outOfOrderBytes(0)
{
}

CReceiverBuffer::~CReceiverBuffer() = default;

int CReceiverBuffer::writeOffset(const CPacket& packet, uint32_t offset, uint32_t* written)
{
    CMutexGuard guard(m_mutex);
    return writeOffsetLocked(packet, offset, written);
}

int CReceiverBuffer::writeOffsetLocked(const CPacket& packet, uint32_t offset, uint32_t* written)
{
    if (!packet.valid()) {
        PTCP_LOG(PTCP_ERROR, "%s %d invalid param!\n", __FILE__, __LINE__);
        return resultInvalid;
    }
    if (m_closed) {
        return resultClosed;
    }
    uint32_t size = uint32_t(packet.size());
    if (uint64_t(m_length) + offset >= m_capacity) {
        return resultAgain;
    }
    if (offset == 0) {
        m_queue.push_back(packet);
        if (!m_outOfOrder.empty()) {
            m_mapBase += size;
            for (auto it = m_outOfOrder.find(m_mapBase); it != m_outOfOrder.end();
                 it = m_outOfOrder.find(m_mapBase)) {
                uint32_t moved = uint32_t(it->second.size());
                m_queue.push_back(it->second);
                m_mapBase += moved;
                m_outOfOrderBytes -= moved;
                m_outOfOrder.erase(it);
            }
            // Whatever the in-order end has passed can never be drained any more.
            while (!m_outOfOrder.empty() && m_outOfOrder.begin()->first < m_mapBase) {
                m_outOfOrderBytes -= uint32_t(m_outOfOrder.begin()->second.size());
                m_outOfOrder.erase(m_outOfOrder.begin());
            }
            if (m_outOfOrder.empty()) {
                m_mapBase = 0;
            }
        }
    } else {
        // A packet that overlaps a stored one (other than an identical resend)
        // would never be drained and would pin memory beyond the window.
        uint32_t key = m_mapBase + offset;
        auto next = m_outOfOrder.lower_bound(key);
        if (next != m_outOfOrder.end() && next->first == key) {
            if (uint32_t(next->second.size()) != size) {
                return resultInvalid;
            }
            next->second = packet;
            if (written) {
                *written = size;
            }
            return resultOk;
        }
        if (next != m_outOfOrder.end() && uint64_t(key) + size > next->first) {
            return resultInvalid;
        }
        if (next != m_outOfOrder.begin()) {
            auto previous = std::prev(next);
            if (uint64_t(previous->first) + uint32_t(previous->second.size()) > key) {
                return resultInvalid;
            }
        }
        if (uint64_t(m_outOfOrderBytes) + size > m_capacity - m_length) {
            return resultAgain;
        }
        m_outOfOrder.emplace_hint(next, key, packet);
        m_outOfOrderBytes += size;
    }
    if (written) {
        *written = size;
    }
    return resultOk;
}

int CReceiverBuffer::read(CPacket& out, bool peek)
{
    CMutexGuard guard(m_mutex);
    uint32_t n = 0;
    int result = readOffsetLocked(out, 0, &n, peek);
    if (result == resultOk && !peek) {
        m_length -= n;
        m_readPosition = 0;
    }
    return result;
}

int CReceiverBuffer::readOffsetLocked(CPacket& out, uint32_t offset, uint32_t* n, bool peek)
{
    if (offset >= m_length) {
        return m_closed ? resultClosed : resultAgain;
    }
    if (m_queue.empty()) {
        PTCP_LOG(PTCP_ERROR, "%s %d process crushed!\n", __FILE__, __LINE__);
        return resultInvalid;
    }
    out = m_queue.front();
    if (n) {
        *n = uint32_t(out.size());
    }
    if (!peek) {
        m_queue.pop_front();
    }
    return resultOk;
}

void CReceiverBuffer::pop()
{
    CMutexGuard guard(m_mutex);
    // Popping an empty queue must not corrupt the byte count.
    if (m_queue.empty()) {
        return;
    }
    m_readPosition = 0;
    uint32_t size = uint32_t(m_queue.front().size());
    m_length -= size <= m_length ? size : m_length;
    m_queue.pop_front();
}

} // namespace Korvel::Tou
