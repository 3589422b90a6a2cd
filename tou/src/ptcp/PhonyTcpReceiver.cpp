// The receiving side of CPhonyTcp: datagram decoding, segment intake,
// in-order and out-of-order payload, reading and the statistics.
#include <algorithm>
#include <cstring>

#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/tou/ptcp/ReceiverBuffer.h"
#include "korvel/tou/ptcp/UdpSendBuffer.h"
#include "PtcpLog.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;
using Memory::CPacket;

bool CPhonyTcp::notifyPacket(const uint8_t* bytes, uint32_t length)
{
    return notifyPackets(&bytes, &length, 1) == 1;
}

int CPhonyTcp::notifyPackets(const uint8_t* const* datagrams, const uint32_t* lengths, int count)
{
    Events events;
    int taken = takePackets(datagrams, lengths, count, &events);
    deliver(events);
    return taken;
}

int CPhonyTcp::takePackets(const uint8_t* const* datagrams, const uint32_t* lengths, int count,
                           Events* events)
{
    int taken = 0;
    CMutexGuard guard(m_mutex);
    m_heldTime = now64();
    m_inIntake = true;
    for (; taken < count; ++taken) {
        if (lengths[taken] >= 65536) {
            PTCP_LOG(PTCP_WARN, "%s %d packet too large!\n", __FILE__, __LINE__);
            break;
        }
        if (!parse(datagrams[taken], lengths[taken])) {
            break;
        }
    }
    m_inIntake = false;
    *events = takeEvents();
    return taken;
}

bool CPhonyTcp::parse(const uint8_t* bytes, uint32_t length)
{
    PhonyTcpSegment segment;
    if (!segment.decode(bytes, length)) {
        PTCP_LOG(PTCP_WARN, "%s %d invalid buffer size:%d, we ignore this error!\n", __FILE__, __LINE__,
                 int(length));
        return true;
    }
    if (segment.magic != kPtcpMagic) {
        PTCP_LOG(PTCP_WARN, "%s %d invalid ptcp magic, we ignore this error!\n", __FILE__, __LINE__);
        return true;
    }
    uint32_t payloadOffset = kPtcpHeaderSize;
    if (segment.optionFlag != 0) {
        // Every length inside the block is the peer's word: check it against
        // what actually arrived before trusting it.
        m_gaps.clear();
        int blockSize = PhonyTcpGapList::parse(bytes + kPtcpHeaderSize, length - kPtcpHeaderSize, &m_gaps);
        if (blockSize < 0) {
            PTCP_LOG(PTCP_WARN, "%s %d invalid gap block, we ignore this error!\n", __FILE__, __LINE__);
            return true;
        }
        markGapSegments(m_gaps);
        payloadOffset += uint32_t(blockSize);
    }
    segment.data = bytes + payloadOffset;
    segment.length = length - payloadOffset;
    return process(segment);
}

void CPhonyTcp::markGapSegments(const std::vector<PhonyTcpGapList::Gap>& gaps)
{
    for (const PhonyTcpGapList::Gap& gap : gaps) {
        for (PhonyTcpOutSegment& segment : m_retrans) {
            if (int32_t(segment.seq - gap.end) > 0) {
                break;
            }
            uint32_t last = segment.seq + segment.length - 1;
            if (int32_t(segment.seq - gap.start) >= 0 && int32_t(gap.end - last) >= 0) {
                segment.resendMark = true;
                m_resendMarked = true;
            }
        }
    }
}

bool CPhonyTcp::process(const PhonyTcpSegment& segment)
{
    uint32_t now = now32();
    m_lastRecv = m_lastTraffic = now;
    if (m_state == TCP_CLOSED) {
        PTCP_LOG(PTCP_ERROR, "%s %d ptcp is close!\n", __FILE__, __LINE__);
        return false;
    }
    if (segment.controlFlags & kPtcpFlagReset) {
        PTCP_LOG(PTCP_ERROR, "%s %d recv rst segment!\n", __FILE__, __LINE__);
        closedown(kPtcpConnReset);
        return false;
    }
    bool control = (segment.controlFlags & kPtcpFlagControl) != 0;
    if (control) {
        if (segment.length < 2) {
            PTCP_LOG(PTCP_ERROR, "%s %d Missing control code\n", __FILE__, __LINE__);
            return false;
        }
        if (segment.data[0] != kPtcpControlConnect) {
            PTCP_LOG(PTCP_WARN, "%s %d Unknown control code:%d\n", __FILE__, __LINE__, int(segment.data[0]));
            return false;
        }
        parseOptions(segment.data + 1, segment.length - 1);
        if (m_state == TCP_LISTEN) {
            m_state = TCP_SYN_RECEIVED;
            PTCP_LOG(PTCP_TRACE, "%s %d State:TCP_SYN_RECEIVED, this:%p\n", __FILE__, __LINE__,
                     static_cast<void*>(this));
            queueConnectSegment();
        } else if (m_state == TCP_SYN_SENT) {
            m_state = TCP_ESTABLISHED;
            PTCP_LOG(PTCP_TRACE, "%s %d State: TCP_ESTABLISHED, this:%p\n", __FILE__, __LINE__,
                     static_cast<void*>(this));
            updateMss();
            m_events.connected = true;
        }
    } else if (m_state == TCP_LISTEN || m_state == TCP_SYN_SENT) {
        // Both ends start at the same sequence without a connection id, so a
        // stray segment of an earlier connection would be taken as stream data.
        PTCP_LOG(PTCP_DEBUG, "%s %d segment before the handshake ignored, state:%d\n", __FILE__, __LINE__,
                 int(m_state));
        return true;
    }
    if (!processSender(segment, now)) {
        PTCP_LOG(PTCP_ERROR, "%s %d process sender failed!\n", __FILE__, __LINE__);
        closedown(kPtcpConnAborted);
        return false;
    }
    // Packets this segment reported missing leave now, not at the next timer
    // pass: on a short path the whole window drains long before that.
    if (prompt() && !retransAckSegment(now)) {
        PTCP_LOG(PTCP_ERROR, "%s %d retransmit sack node failed!\n", __FILE__, __LINE__);
        closedown(kPtcpConnAborted);
        return false;
    }
    if (m_state == TCP_SYN_RECEIVED && !control) {
        m_state = TCP_ESTABLISHED;
        PTCP_LOG(PTCP_TRACE, "%s %d State: TCP_ESTABLISHED\n", __FILE__, __LINE__);
        updateMss();
        m_events.connected = true;
    }
    if (m_writeEnable && m_sndBuffer->buffered() < (m_snd_buf_len + m_rcv_buf_len) / 2) {
        m_writeEnable = false;
        m_events.sendReady = true;
    }
    int ackMode = 0;
    bool newData = false;
    processReceiver(segment, &ackMode, &newData, now);
    if (m_state == TCP_CLOSED) {
        return true;
    }
    attemptSend(ackMode);
    // Acknowledgements and packets held out of order give the reader nothing.
    if (newData) {
        m_events.dataReady = true;
    }
    return true;
}

void CPhonyTcp::shrinkReceiveWindow(uint32_t length)
{
    // A whole packet may be larger than the window the sender saw.
    m_rcvWnd = length >= m_rcvWnd ? 0 : m_rcvWnd - length;
}

bool CPhonyTcp::processReceiver(const PhonyTcpSegment& segment, int* ackMode, bool* newData, uint32_t now)
{
    bool inOrder = segment.seq == m_rcvNext;
    if (!inOrder) {
        *ackMode = 2;
    } else if (segment.length > 0) {
        *ackMode = m_ackDelay != 0 ? 1 : 2;
    }
    int32_t ahead = int32_t(segment.seq - m_rcvNext);
    bool gapFlag = ahead >= 0;
    uint32_t free = m_rcvBuffer->writeRemaining();
    m_stats.stats.recvBufferFree = free;
    bool result = true;
    // Only data that starts at or beyond the edge the closed window left the
    // peer shows it heard the window open: a copy of a packet it sent before,
    // a tail probe say, fits that old edge and proves nothing.
    if (m_windowRepeatsLeft > 0 && segment.length > 0 && int32_t(segment.seq - m_windowRepeatEdge) >= 0) {
        m_windowRepeatsLeft = 0;
    }
    // An empty segment is an acknowledgement, never a message.
    if (gapFlag && segment.length > 0) {
        bool control = (segment.controlFlags & kPtcpFlagControl) != 0;
        uint64_t end = uint64_t(uint32_t(ahead)) + segment.length;
        if (end > free) {
            PTCP_LOG(PTCP_WARN, "%s %d exceed receiver capacity! discard this packet,seq:%u\n", __FILE__,
                     __LINE__, segment.seq);
        } else if (control || m_shutdown != 0) {
            if (inOrder) {
                m_rcvNext += segment.length;
            }
        } else {
            // Ranges tile whole packets; one that straddles a held range comes
            // from a broken peer and would desynchronise the buffer from the list.
            auto position =
                std::find_if(m_outOfOrder.begin(), m_outOfOrder.end(), [&](const PhonyTcpRange& range) {
                    return int32_t(range.seq - segment.seq) >= 0;
                });
            bool duplicate = position != m_outOfOrder.end() && position->seq == segment.seq &&
                             position->length == segment.length;
            bool overlaps = false;
            if (!duplicate) {
                if (position != m_outOfOrder.end() &&
                    int32_t(segment.seq + segment.length - position->seq) > 0) {
                    overlaps = true;
                }
                if (position != m_outOfOrder.begin()) {
                    const PhonyTcpRange& previous = *std::prev(position);
                    if (int32_t(previous.seq + previous.length - segment.seq) > 0) {
                        overlaps = true;
                    }
                }
            }
            if (overlaps) {
                PTCP_LOG(PTCP_WARN, "%s %d segment overlaps a held range, seq:%u len:%u\n", __FILE__,
                         __LINE__, segment.seq, segment.length);
            } else if (duplicate) {
                // Held already; the immediate acknowledgement repeats the gap list.
            } else {
                CPacket stored(segment.length, 0);
                if (!stored.valid()) {
                    PTCP_LOG(PTCP_ERROR, "%s %d no memory for a packet of %u bytes\n", __FILE__, __LINE__,
                             segment.length);
                    return false;
                }
                std::memcpy(stored.getBuffer(), segment.data, segment.length);
                uint32_t written = 0;
                int stored1 = m_rcvBuffer->writeOffset(stored, uint32_t(ahead), &written);
                if (stored1 != CFifoBuffer::resultOk) {
                    PTCP_LOG(PTCP_ERROR, "%s %d process write offset falied!\n", __FILE__, __LINE__);
                    return false;
                }
                if (inOrder) {
                    *newData = true;
                    m_rcvBuffer->consumeWriteBuffer(segment.length);
                    m_rcvNext += segment.length;
                    shrinkReceiveWindow(segment.length);
                    size_t walked = 0;
                    for (; walked < m_outOfOrder.size(); ++walked) {
                        const PhonyTcpRange& range = m_outOfOrder[walked];
                        if (int32_t(range.seq - m_rcvNext) > 0) {
                            break;
                        }
                        uint32_t rangeEnd = range.seq + range.length;
                        if (int32_t(rangeEnd - m_rcvNext) > 0) {
                            *ackMode = 2;
                            uint32_t more = rangeEnd - m_rcvNext;
                            m_rcvBuffer->consumeWriteBuffer(more);
                            m_rcvNext += more;
                            shrinkReceiveWindow(more);
                        }
                    }
                    m_outOfOrder.erase(m_outOfOrder.begin(), m_outOfOrder.begin() + long(walked));
                    m_stats.stats.recvBufferFree = m_rcvBuffer->writeRemaining();
                } else {
                    m_outOfOrder.insert(position, PhonyTcpRange{segment.seq, segment.length});
                }
            }
        }
    }
    if (*ackMode == 2) {
        packet(m_sndNext, 0, 0, 0, now, gapFlag && !m_outOfOrder.empty());
    }
    return result;
}

int CPhonyTcp::recv(CPacket& out, bool peek)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = kPtcpNotConnected;
        return -1;
    }
    int size;
    Events events;
    {
        CMutexGuard guard(m_mutex);
        int result = m_rcvBuffer->read(out, peek);
        if (result == CFifoBuffer::resultAgain) {
            m_error = kPtcpWouldBlock;
            return -1;
        }
        if (result == CFifoBuffer::resultInvalid) {
            PTCP_LOG(PTCP_ERROR, "%s %d recv failed!\n", __FILE__, __LINE__);
            m_error = kPtcpConnAborted;
            return -1;
        }
        if (result != CFifoBuffer::resultOk) {
            PTCP_LOG(PTCP_ERROR, "%s %d recv buffer read error!\n", __FILE__, __LINE__);
            m_error = kPtcpConnAborted;
            return -1;
        }
        uint32_t free = m_rcvBuffer->writeRemaining();
        if (free > m_rcvWnd && free - m_rcvWnd >= std::min(m_rcv_buf_len / 2, m_mss)) {
            // A window below one packet stalls the peer: at zero it only probes,
            // and a packet larger than the free space is dropped here until its
            // backed-off retransmission. Tell it at once that the window opened.
            uint32_t announced = (m_rcvWnd >> m_rcvScale) << m_rcvScale;
            bool wasClosed = announced < kMaxPacketSize;
            m_rcvWnd = free;
            if (wasClosed) {
                uint32_t before = m_dataSegmentsSent;
                attemptSend(2);
                if (m_dataSegmentsSent == before && m_state != TCP_CLOSED) {
                    packet(m_sndNext, 0, 0, 0, now32(), false);
                }
                // Lost, that one announcement leaves the peer waiting for its
                // next probe or timeout: say it again until its data arrives.
                if (prompt()) {
                    m_windowRepeatEdge = m_rcvNext + announced;
                    m_windowRepeatsLeft = kWindowRepeats;
                    m_windowRepeatInterval = kWindowRepeatInterval;
                    m_windowRepeatAt = now32() + m_windowRepeatInterval;
                }
            }
        }
        size = out.size();
        m_stats.stats.bytesRead += uint64_t(size);
        m_stats.stats.recvBufferFree = m_rcvBuffer->writeRemaining();
        events = takeEvents();
    }
    deliver(events);
    return size;
}

void CPhonyTcp::pop()
{
    CMutexGuard guard(m_mutex);
    m_rcvBuffer->pop();
}

void CPhonyTcp::getQueueStat(PtcpQueueStat* out)
{
    if (!out) {
        return;
    }
    CMutexGuard guard(m_mutex);
    out->sendRate = uint32_t(std::min<uint64_t>(m_rateSmoothed, 0xFFFFFFFFu));
    out->smoothedRtt = m_srtt;
    out->oldestAge = m_retrans.empty() ? 0 : now64() - m_retrans.front().timeQueued;
    out->sendBufferSize = m_snd_buf_len;
    out->sendBufferFree = m_sndBuffer->writeRemaining();
}

void CPhonyTcp::getStatistics(PtcpStatisticsBlock* out)
{
    if (!out) {
        return;
    }
    CMutexGuard guard(m_mutex);
    *out = m_stats;
}

void CPhonyTcp::resetStatistics()
{
    CMutexGuard guard(m_mutex);
    resetPtcpStatistics(&m_stats, now64());
}

void CPhonyTcp::updateSendRate(uint32_t now)
{
    if (!m_rateSampled) {
        m_rateSampleTime = now;
        m_rateSampleUna = m_sndUna;
        m_rateSampled = true;
        return;
    }
    uint32_t elapsed = now - m_rateSampleTime;
    if (int32_t(elapsed) < 100) {
        return;
    }
    // 64-bit: a loopback stream passes the 32-bit range of bits per second.
    uint64_t rate = uint64_t(double(m_sndUna - m_rateSampleUna) / (double(elapsed) / 1000.0) * 8.0);
    if (m_rateSmoothed == 0 && m_rateInner == 0) {
        m_rateSmoothed = m_rateInner = rate;
    } else {
        m_rateInner = (7 * m_rateInner + rate) / 8;
        m_rateSmoothed = (7 * m_rateSmoothed + m_rateInner) / 8;
    }
    m_rateSampleTime = now;
    m_rateSampleUna = m_sndUna;
}

} // namespace Korvel::Tou
