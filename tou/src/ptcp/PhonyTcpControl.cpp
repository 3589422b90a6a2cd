// The sending side's reactions: acknowledgement processing, congestion
// control and the timed events of CPhonyTcp.
#include <algorithm>
#include <cstdlib>

#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/tou/ptcp/ReceiverBuffer.h"
#include "korvel/tou/ptcp/UdpSendBuffer.h"
#include "PtcpLog.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;

// The echo a segment carries must be the timestamp of the segment that made
// it: the newest one that reached the acknowledgement point, or lay before it.
// A copy resent after the acknowledgement moved on still counts, so its answer
// times the resend and not the first, lost attempt. Timestamps only move
// forward: a late, reordered copy never brings an older time back.
void CPhonyTcp::updateRecentTimestamp(const PhonyTcpSegment& segment)
{
    if (int32_t(segment.seq - m_tsLastAck) > 0) {
        return;
    }
    if (m_tsRecentSet && int32_t(segment.timestamp - m_tsRecent) < 0) {
        return;
    }
    m_tsRecent = segment.timestamp;
    m_tsRecentSet = true;
}

// An acknowledgement times one round trip only when its echo is not older
// than the latest copy of the oldest packet it covers, the one the receiver
// was waiting for: an older echo answers an earlier copy, and the gap would
// count the whole back-off as a round trip (a peer of the earlier echo rule
// answers a late copy that way). Later packets may have been resent after
// the echoed copy without making it stale: they were held out of order.
bool CPhonyTcp::echoTimesOneRoundTrip(uint32_t echo) const
{
    if (m_retrans.empty()) {
        return true;
    }
    const PhonyTcpOutSegment& oldest = m_retrans.front();
    return oldest.transmissions <= 1 || int32_t(echo - oldest.lastTransmit) >= 0;
}

void CPhonyTcp::sampleRoundTrip(uint32_t sample)
{
    if (sample < 20) {
        sample /= 2;
    }
    if (!m_rttSampled) {
        m_srtt = sample;
        m_rttVar = sample / 2;
        m_rttSampled = true;
    } else {
        uint32_t deviation = sample > m_srtt ? sample - m_srtt : m_srtt - sample;
        m_rttVar = uint32_t((3 * uint64_t(m_rttVar) + deviation) / 4);
        m_srtt = uint32_t((7 * uint64_t(m_srtt) + sample) / 8);
    }
    uint64_t rto = uint64_t(m_srtt) + std::max<uint64_t>(1, 4 * uint64_t(m_rttVar));
    m_rtoEstimate = uint32_t(std::min<uint64_t>(std::max<uint64_t>(rto, kMinRto), kMaxRto));
    m_rx_rto = m_rtoEstimate;
}

// A pure acknowledgement made at the same moment as the previous one, with
// the same window and echo, is a copy the path made of it: the peer writes its
// clock into each acknowledgement it sends. Not so one that names missing
// ranges: the peer answers every packet that arrives beyond a hole, within
// one millisecond too, and those answers are alike and each means a loss.
// They pass without replacing the acknowledgement kept: the path may deliver
// a copy of that one after them, and it still reports nothing.
bool CPhonyTcp::isRepeatedPureAck(const PhonyTcpSegment& segment)
{
    if (segment.length > 0 || (segment.controlFlags & kPtcpFlagControl) != 0 || segment.optionFlag != 0) {
        return false;
    }
    LastPureAck& last = m_lastPureAck;
    const bool repeated = last.seen && last.ack == segment.ack && last.timestamp == segment.timestamp &&
                          last.window == segment.window && last.echo == segment.echo;
    last = LastPureAck{true, segment.ack, segment.timestamp, segment.echo, segment.window};
    return repeated;
}

uint32_t CPhonyTcp::backoffCap() const
{
    if (m_state != TCP_ESTABLISHED) {
        return kRtoCapBeforeEstablished;
    }
    return prompt() ? std::max<uint32_t>(kBackoffCeiling, m_rtoEstimate) : uint32_t(kMaxRto);
}

uint32_t CPhonyTcp::tailProbeTimeout() const
{
    return 2 * m_srtt + kTailProbeSlack;
}

uint32_t CPhonyTcp::gapResendSpacing() const
{
    if (!prompt()) {
        return std::min<uint32_t>(m_srtt, kGapResendSpacing);
    }
    // Resent on the report itself, a packet is reported missing again by every
    // datagram that overtook its resend: only a report about a round trip
    // later means the resend was lost too (short round trips are sampled at
    // half, hence the factor). Later is dearer: the window waits for the hole.
    return std::min<uint32_t>(std::max<uint32_t>(3 * m_srtt / 2, kMinGapResendSpacing), kGapResendSpacing);
}

bool CPhonyTcp::processSender(const PhonyTcpSegment& segment, uint32_t now)
{
    // Sequence comparisons are differences: both directions wrap at 2^32.
    updateRecentTimestamp(segment);
    const bool repeatedAck = isRepeatedPureAck(segment);
    uint32_t ack = segment.ack;
    uint32_t advance = ack - m_sndUna;
    uint32_t outstanding = m_sndNext - m_sndUna;
    if (advance > 0 && advance <= outstanding) {
        if (segment.echo != 0) {
            int32_t rtt = int32_t(now - segment.echo);
            if (rtt < 0) {
                // Only a bogus echo gives this; the sample is worthless, not fatal.
                PTCP_LOG(PTCP_ERROR, "%s %d rtt lower zero! sample ignored\n", __FILE__, __LINE__);
            } else if (echoTimesOneRoundTrip(segment.echo)) {
                sampleRoundTrip(uint32_t(rtt));
            }
        }
        if (prompt()) {
            // The path delivers again: whatever back-off the losses before
            // built up is over.
            m_rx_rto = m_rtoEstimate;
            m_tailProbed = false;
        }
        m_snd_wnd = uint32_t(segment.window) << m_sndScale;
        uint32_t acked = advance;
        m_sndUna = ack;
        if (m_sndUna == m_sndNext) {
            m_rtoRunning = false;
            m_rtoBase = 0;
        } else {
            m_rtoBase = now;
            m_rtoRunning = true;
        }
        if (!m_sndBuffer->consumeReadData(acked)) {
            PTCP_LOG(PTCP_ERROR, "call consumeReadData failed, nAcked[%u]!\n", acked);
            return false;
        }
        m_stats.stats.sendBufferFree = m_sndBuffer->writeRemaining();
        m_stats.stats.sendWindow = m_snd_wnd;
        m_stats.stats.smoothedRtt = m_srtt;
        m_stats.stats.rto = m_rx_rto;
        uint32_t remaining = acked;
        while (remaining > 0) {
            if (m_retrans.empty()) {
                PTCP_LOG(PTCP_ERROR, "%s %d retrans list is crushed empty!\n", __FILE__, __LINE__);
                return false;
            }
            PhonyTcpOutSegment& oldest = m_retrans.front();
            if (oldest.length <= remaining) {
                remaining -= oldest.length;
                m_retrans.pop_front();
            } else {
                oldest.length -= remaining;
                remaining = 0;
            }
        }
        uint32_t inFlight = m_sndNext - m_sndUna;
        if (m_dupAcks >= 3) {
            if (int32_t(m_sndUna - m_recover) >= 0) {
                cwnd = std::max(inFlight, m_ssthresh) + 8 * m_mss;
                m_dupAcks = 0;
            } else {
                if (!m_retrans.empty()) {
                    m_retrans.front().resendMark = true;
                    m_resendMarked = true;
                }
                cwnd += std::max(m_mss * m_mss / std::max<uint32_t>(cwnd, 1), m_mss / 16);
            }
        } else {
            m_dupAcks = 0;
            if (cwnd < m_ssthresh) {
                cwnd += m_mss;
            } else {
                cwnd += std::max(m_mss * m_mss / std::max<uint32_t>(cwnd, 1), m_mss / 4);
            }
        }
        clampCongestionWindow();
    } else if (ack == m_sndUna) {
        m_snd_wnd = uint32_t(segment.window) << m_sndScale;
        if (segment.length > 0) {
            // Data from the peer repeats the acknowledgement without meaning loss.
        } else if (repeatedAck && prompt()) {
            // The path delivered one acknowledgement twice: the peer reported
            // nothing new, and counting the copy would resend packets that
            // were never lost.
        } else if (m_sndUna == m_sndNext) {
            m_dupAcks = 0;
        } else {
            ++m_dupAcks;
            uint32_t inFlight = m_sndNext - m_sndUna;
            if (m_dupAcks == 3) {
                m_recover = m_sndNext;
                if (!m_retrans.empty()) {
                    m_retrans.front().resendMark = true;
                    m_resendMarked = true;
                }
                m_ssthresh = std::max(inFlight, 8 * m_mss);
                cwnd = m_ssthresh + 8 * m_mss;
            } else if (m_dupAcks > 3) {
                cwnd += std::max(m_mss * m_mss / std::max<uint32_t>(cwnd, 1), m_mss / 4);
            }
            clampCongestionWindow();
        }
    }
    updateSendRate(now);
    return true;
}

void CPhonyTcp::notifyClock()
{
    if (m_state == TCP_CLOSED) {
        PTCP_LOG(PTCP_WARN, "%s %d ptcp enter Closed status!\n", __FILE__, __LINE__);
        return;
    }
    Events events;
    {
        CMutexGuard guard(m_mutex);
        uint32_t now = now32();
        do {
            if (m_state == TCP_CLOSED) {
                break;
            }
            if (m_rtoRunning && int32_t(m_rtoBase + m_rx_rto - now) <= 0) {
                if (!onRetransmitTimeout(now)) {
                    break;
                }
            } else if (!tailProbe(now)) {
                break;
            }
            if (m_snd_wnd == 0 && int32_t(m_lastSend + probeInterval() - now) <= 0) {
                if (int32_t(now - m_lastRecv) >= int32_t(kProbeSilenceLimit)) {
                    PTCP_LOG(PTCP_WARN, "%s:%d, now=%u, last_recv=%u, snd_wnd=%d, last_send=%u, rx_rto=%u\n",
                             __FILE__, __LINE__, now, m_lastRecv, int(m_snd_wnd), m_lastSend, m_rx_rto);
                    closedown(kPtcpConnAborted);
                    break;
                }
                packet(m_sndNext - 1, 0, 0, 0, now, false);
                m_lastSend = now;
                m_rx_rto = std::min<uint32_t>(2 * m_rx_rto, prompt() ? backoffCap() : uint32_t(kMaxRto));
            }
            repeatWindowUpdate(now);
            if (m_ackPending && int32_t(m_ts_ack + m_ackDelay - now) <= 0) {
                packet(m_sndNext, 0, 0, 0, now, false);
            }
            if (!retransAckSegment(now)) {
                PTCP_LOG(PTCP_ERROR, "%s %d retransmit sack node failed!\n", __FILE__, __LINE__);
                closedown(kPtcpConnAborted);
                break;
            }
        } while (false);
        events = takeEvents();
    }
    deliver(events);
}

bool CPhonyTcp::onRetransmitTimeout(uint32_t now)
{
    if (m_retrans.empty()) {
        PTCP_LOG(PTCP_ERROR, "%s %d retrans list is empty, process crushed!\n", __FILE__, __LINE__);
        closedown(kPtcpConnAborted);
        return false;
    }
    bool sent = transmit(m_retrans.front(), false, now);
    // The newest packet too: two copies, each answered at once by a receiver
    // that holds data beyond a hole, make an answer likelier on a lossy path,
    // and the answer's gap list names every other packet missing.
    if (sent && prompt() && m_retrans.size() > 1) {
        sent = transmit(m_retrans.back(), false, now);
    }
    if (!sent) {
        PTCP_LOG(PTCP_ERROR, "%s %d retransmit segments failed!\n", __FILE__, __LINE__);
        closedown(kPtcpConnAborted);
        return false;
    }
    m_rx_rto = std::min<uint32_t>(2 * m_rx_rto, backoffCap());
    m_rtoBase = now;
    return true;
}

bool CPhonyTcp::tailProbe(uint32_t now)
{
    if (!prompt() || m_tailProbed || !m_rtoRunning || !m_rttSampled || m_retrans.empty() ||
        m_state != TCP_ESTABLISHED) {
        return true;
    }
    uint32_t timeout = tailProbeTimeout();
    if (timeout >= m_rx_rto || int32_t(m_rtoBase + timeout - now) > 0) {
        return true;
    }
    // Nothing acknowledged for two round trips: the last packets or the
    // answer to them are lost. A copy of the newest is answered at once,
    // with the gap list or the acknowledgement that was lost.
    if (!transmit(m_retrans.back(), false, now)) {
        PTCP_LOG(PTCP_ERROR, "%s %d tail probe failed!\n", __FILE__, __LINE__);
        closedown(kPtcpConnAborted);
        return false;
    }
    m_tailProbed = true;
    m_rtoBase = now;
    return true;
}

void CPhonyTcp::repeatWindowUpdate(uint32_t now)
{
    if (m_windowRepeatsLeft <= 0 || int32_t(m_windowRepeatAt - now) > 0) {
        return;
    }
    packet(m_sndNext, 0, 0, 0, now, false);
    --m_windowRepeatsLeft;
    m_windowRepeatInterval *= 2;
    m_windowRepeatAt = now + m_windowRepeatInterval;
}

bool CPhonyTcp::retransAckSegment(uint32_t now)
{
    // Called for every segment received: the list is walked only when a
    // report marked something.
    if (!m_resendMarked) {
        return true;
    }
    m_resendMarked = false;
    uint32_t spacing = gapResendSpacing();
    for (PhonyTcpOutSegment& segment : m_retrans) {
        if (!segment.resendMark) {
            continue;
        }
        if (segment.gapResent && now - segment.lastGapResend <= spacing) {
            // Reported missing again before its resend could be answered. The
            // original rules forget the report; kept, it resends the packet
            // once the spacing is over, should no acknowledgement take it
            // first: when the resend was lost and nothing is sent after the
            // hole, no other report would come and only the timeout would.
            segment.resendMark = prompt();
            m_resendMarked = m_resendMarked || segment.resendMark;
            continue;
        }
        segment.resendMark = false;
        if (!transmit(segment, false, now)) {
            PTCP_LOG(PTCP_ERROR, "%s:%d, close down.\n", __FILE__, __LINE__);
            return false;
        }
        segment.lastGapResend = now;
        segment.gapResent = true;
    }
    return true;
}

bool CPhonyTcp::clock_check(int* timeout)
{
    CMutexGuard guard(m_mutex);
    uint32_t now = now32();
    if (m_shutdown == 2) {
        return false;
    }
    if (m_shutdown == 1 && (m_state != TCP_ESTABLISHED || (m_sndBuffer->buffered() == 0 && !m_ackPending))) {
        PTCP_LOG(PTCP_WARN, "%s %d shundown:%d m_state:%d snd_buffered:%u m_ts_ack:%u\n", __FILE__, __LINE__,
                 m_shutdown, int(m_state), m_sndBuffer->buffered(), m_ts_ack);
        return false;
    }
    int32_t next;
    if (m_state == TCP_CLOSED) {
        next = kClosedTimeout;
    } else {
        next = kDefaultTimeout;
        if (m_ackPending) {
            next = std::min(next, int32_t(m_ts_ack + m_ackDelay - now));
        }
        if (m_rtoRunning) {
            next = std::min(next, int32_t(m_rtoBase + m_rx_rto - now));
        }
        if (m_snd_wnd == 0) {
            next = std::min(next, int32_t(m_lastSend + probeInterval() - now));
        }
        if (prompt() && m_rtoRunning && !m_tailProbed && m_rttSampled) {
            next = std::min(next, int32_t(m_rtoBase + tailProbeTimeout() - now));
        }
        if (m_windowRepeatsLeft > 0) {
            next = std::min(next, int32_t(m_windowRepeatAt - now));
        }
    }
    if (timeout) {
        *timeout = next;
    }
    return true;
}

} // namespace Korvel::Tou
