#include "korvel/tou/ptcp/PhonyTcp.h"

#include <algorithm>
#include <cstring>

#include "korvel/infra/Time.h"
#include "korvel/tou/ptcp/ByteStream.h"
#include "korvel/tou/ptcp/ReceiverBuffer.h"
#include "korvel/tou/ptcp/UdpSendBuffer.h"
#include "PtcpLog.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;
using Memory::CPacket;

namespace {

uint64_t systemClock(void*)
{
    return Infra::monotonicMilliseconds();
}

// How often a refused-by-the-builder send is repeated before giving up.
constexpr int kMaxBuildRepeats = 4;

static_assert(CPhonyTcp::kDefaultRecvBuffer + CPhonyTcp::kMinPacketLength < CPhonyTcp::kDefaultSendBuffer,
              "the send buffer must hold a whole receive window and one more packet");

} // namespace

CPhonyTcp::CPhonyTcp(IPhonyTcpNotify* notify)
    : m_notify(notify), m_shutdown(0), m_error(0), m_magic(kPtcpMagic), m_state(TCP_LISTEN),
      m_writeEnable(false), m_lastTraffic(0), m_rcv_buf_len(kDefaultRecvBuffer), m_rcvNext(0),
      m_rcvWnd(kDefaultRecvBuffer), m_lastRecv(0), m_rcvScale(0), m_rcvBuffer(nullptr),
      m_snd_buf_len(kDefaultSendBuffer), m_sndNext(0), m_snd_wnd(1), m_lastSend(0), m_sndUna(0),
      m_sndScale(0), m_sndBuffer(nullptr), m_mss(kMinPacketLength - kHeaderOverhead), m_mtu(kDefaultMtu),
      m_rtoBase(0), m_rtoRunning(false), m_tsRecent(0), m_tsRecentSet(false), m_tsLastAck(0), m_rttVar(0),
      m_srtt(0), m_rttSampled(false), m_rx_rto(kInitialRto), m_rtoEstimate(kInitialRto), m_tailProbed(false),
      m_ssthresh(kDefaultRecvBuffer), cwnd(2 * (kMinPacketLength - kHeaderOverhead)), m_dupAcks(0),
      m_recover(0), m_ts_ack(0), m_ackPending(false), m_useNagle(true), m_ackDelay(kDefaultAckDelay),
      m_supportWindowScale(true), m_scatter(4), m_stats(), m_rateSmoothed(0), m_rateInner(0),
      m_rateSampleTime(0), m_rateSampleUna(0), m_rateSampled(false), m_gapBuffer(), m_dataSegmentsSent(0),
      m_rules(RecoveryRules::Prompt), m_resendMarked(false), m_windowRepeatsLeft(0), m_windowRepeatAt(0),
      m_windowRepeatInterval(0), m_windowRepeatEdge(0), m_clock(systemClock), m_clockContext(nullptr),
      m_inIntake(false), m_heldTime(0)
{
    m_rcvBuffer = new CReceiverBuffer(m_rcv_buf_len);
    m_sndBuffer = new CUdpSendBuffer(m_snd_buf_len);
    PhonyTcpSegmentHeader header;
    header.encode(m_header);
    uint64_t now = now64();
    m_lastRecv = m_lastSend = m_lastTraffic = uint32_t(now);
    m_stats.baseTime = now;
    m_stats.stats.sendBufferFree = m_snd_buf_len;
    m_stats.stats.recvBufferFree = m_rcv_buf_len;
}

CPhonyTcp::~CPhonyTcp()
{
    PTCP_LOG(PTCP_TRACE, "~~CPhonyTcp [%p]\r\n", static_cast<void*>(this));
    delete m_rcvBuffer;
    delete m_sndBuffer;
}

void CPhonyTcp::setClock(ClockFunction clock, void* context)
{
    CMutexGuard guard(m_mutex);
    m_clock = clock ? clock : systemClock;
    m_clockContext = clock ? context : nullptr;
    uint32_t now = now32();
    m_lastRecv = m_lastSend = m_lastTraffic = now;
    m_stats.baseTime = now64();
}

void CPhonyTcp::setInitialSequence(uint32_t sequence)
{
    CMutexGuard guard(m_mutex);
    if (m_state != TCP_LISTEN || m_sndNext != m_sndUna || m_sndBuffer->buffered() != 0) {
        return;
    }
    m_sndNext = m_sndUna = m_rcvNext = m_tsLastAck = sequence;
}

void CPhonyTcp::setRecoveryRules(RecoveryRules rules)
{
    CMutexGuard guard(m_mutex);
    m_rules = rules;
}

uint64_t CPhonyTcp::lastReceiveTime()
{
    CMutexGuard guard(m_mutex);
    // Only the low 32 bits are kept: the age on them is exact, the full time
    // follows from the clock's present full value.
    const uint64_t now = now64();
    return now - uint32_t(uint32_t(now) - m_lastRecv);
}

uint64_t CPhonyTcp::now64() const
{
    return m_inIntake ? m_heldTime : m_clock(m_clockContext);
}

CPhonyTcp::Events CPhonyTcp::takeEvents()
{
    Events events = m_events;
    m_events = Events();
    return events;
}

// Owner callbacks run with the connection's lock released, so the owner may
// call back into the connection or take its own locks in any order.
void CPhonyTcp::deliver(const Events& events)
{
    if (!m_notify) {
        return;
    }
    if (events.connected) {
        m_notify->OnTcpConnected(this);
    }
    if (events.sendReady) {
        m_notify->OnTcpSendReady(this);
    }
    if (events.dataReady) {
        m_notify->OnTcpDataReady(this);
    }
    if (events.closed) {
        m_notify->OnTcpClosed(this, events.closeError);
    }
}

int CPhonyTcp::connect()
{
    Events events;
    {
        CMutexGuard guard(m_mutex);
        if (m_state != TCP_LISTEN) {
            m_error = kPtcpInvalidState;
            return -1;
        }
        m_state = TCP_SYN_SENT;
        PTCP_LOG(PTCP_TRACE, "%s %d Ptcp current state--tcpStateSynSent\n", __FILE__, __LINE__);
        queueConnectSegment();
        attemptSend(0);
        events = takeEvents();
    }
    deliver(events);
    return 0;
}

int CPhonyTcp::send(const CPacket& packet)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = kPtcpNotConnected;
        return -1;
    }
    int result;
    Events events;
    {
        CMutexGuard guard(m_mutex);
        uint32_t size = uint32_t(packet.size());
        if (size > kMaxPacketSize) {
            PTCP_LOG(PTCP_ERROR, "%s %d packet size[%u] beyond the largest datagram\n", __FILE__, __LINE__,
                     size);
            m_error = kPtcpMessageSize;
            return -1;
        }
        uint32_t free = m_sndBuffer->writeRemaining();
        if (free == 0 || free < size) {
            m_writeEnable = true;
            m_error = kPtcpWouldBlock;
            return -1;
        }
        uint32_t queued = queue(packet, false);
        attemptSend(0);
        m_stats.stats.bytesQueued += queued;
        result = int(queued);
        events = takeEvents();
    }
    deliver(events);
    return result;
}

int CPhonyTcp::sendv(const CPacket* packets, int count, int* sent)
{
    if (m_state != TCP_ESTABLISHED) {
        m_error = kPtcpNotConnected;
        return -1;
    }
    uint32_t total = 0;
    int queuedPackets = 0;
    Events events;
    {
        CMutexGuard guard(m_mutex);
        for (int i = 0; packets && i < count; ++i) {
            uint32_t size = uint32_t(packets[i].size());
            if (size > kMaxPacketSize) {
                PTCP_LOG(PTCP_ERROR, "%s %d packet size[%u] beyond the largest datagram\n", __FILE__,
                         __LINE__, size);
                m_error = kPtcpMessageSize;
                break;
            }
            uint32_t free = m_sndBuffer->writeRemaining();
            if (free == 0 || free < size) {
                m_writeEnable = true;
                m_error = kPtcpWouldBlock;
                break;
            }
            total += queue(packets[i], false);
            ++queuedPackets;
        }
        attemptSend(0);
        m_stats.stats.bytesQueued += total;
        events = takeEvents();
    }
    if (sent) {
        *sent = queuedPackets;
    }
    deliver(events);
    return int(total);
}

int CPhonyTcp::readv(void* /*buffers*/, int /*count*/)
{
    PTCP_LOG(PTCP_ERROR, "%s %d readv is not support!\n", __FILE__, __LINE__);
    return -1;
}

int CPhonyTcp::getOption(int option, int* value)
{
    if (!value) {
        return -1;
    }
    CMutexGuard guard(m_mutex);
    switch (option) {
    case 0:
        *value = m_useNagle ? 0 : 1;
        return 0;
    case 1:
        *value = int(m_ackDelay);
        return 0;
    case 2:
        *value = int(m_rcv_buf_len);
        return 0;
    case 3:
        *value = int(m_snd_buf_len);
        return 0;
    case 4:
        *value = int(m_rcvBuffer->buffered());
        return 0;
    case 5:
        *value = int(m_sndBuffer->writeRemaining());
        return 0;
    default:
        PTCP_LOG(PTCP_ERROR, "%s %d ptcp is not support opt[%d]\n", __FILE__, __LINE__, option);
        return -1;
    }
}

int CPhonyTcp::setOption(int option, int value)
{
    CMutexGuard guard(m_mutex);
    switch (option) {
    case 0:
        m_useNagle = (value == 0);
        return 0;
    case 1:
        m_ackDelay = uint32_t(value);
        return 0;
    case 2: {
        if (value <= 0 || !resizeReceiveBuffer(uint32_t(value))) {
            PTCP_LOG(PTCP_ERROR, "%s %d resize recv buffer[%d] failed!\n", __FILE__, __LINE__, value);
            return -1;
        }
        return 0;
    }
    case 3: {
        if (value > 0) {
            resizeSendBuffer(uint32_t(value));
        }
        return 0;
    }
    case 6:
        PTCP_LOG(PTCP_TRACE, "%s %d phony tcp only support packet mode!\n", __FILE__, __LINE__);
        return 0;
    default:
        PTCP_LOG(PTCP_ERROR, "%s %d ptcp is not support opt[%d]\n", __FILE__, __LINE__, option);
        return -1;
    }
}

void CPhonyTcp::close(bool force)
{
    CMutexGuard guard(m_mutex);
    PTCP_LOG(PTCP_TRACE, "%s %d force %s close!\n", __FILE__, __LINE__, force ? "true" : "false");
    m_shutdown = force ? 2 : 1;
}

void CPhonyTcp::abort()
{
    CMutexGuard guard(m_mutex);
    if (m_state != TCP_ESTABLISHED && m_state != TCP_SYN_RECEIVED) {
        return;
    }
    PTCP_LOG(PTCP_TRACE, "%s %d reset sent, State: TCP_CLOSED\n", __FILE__, __LINE__);
    packet(m_sndNext, kPtcpFlagReset, 0, 0, now32(), false);
    // No event: the owner is the one closing.
    m_state = TCP_CLOSED;
}

void CPhonyTcp::closedown(int error)
{
    PTCP_LOG(PTCP_TRACE, "%s %d State: TCP_CLOSED\n", __FILE__, __LINE__);
    m_state = TCP_CLOSED;
    // The owner hears of it once the lock is released (see deliver).
    m_events.closed = true;
    m_events.closeError = error;
}

bool CPhonyTcp::resizeReceiveBuffer(uint32_t size)
{
    uint8_t scale = 0;
    while ((size >> scale) > 0xFFFFu) {
        ++scale;
    }
    size = (size >> scale) << scale;
    if (!m_rcvBuffer->setCapacity(size)) {
        PTCP_LOG(PTCP_ERROR, "%s %d set capacity failed!\n", __FILE__, __LINE__);
        return false;
    }
    m_rcv_buf_len = size;
    m_rcvScale = scale;
    m_ssthresh = size;
    m_rcvWnd = m_rcvBuffer->writeRemaining();
    return true;
}

bool CPhonyTcp::resizeSendBuffer(uint32_t size)
{
    if (!m_sndBuffer->setCapacity(size)) {
        PTCP_LOG(PTCP_ERROR, "%s %d set capacity failed!\n", __FILE__, __LINE__);
        return false;
    }
    m_snd_buf_len = size;
    return true;
}

void CPhonyTcp::updateMss()
{
    m_mss = m_mtu - kHeaderOverhead;
    m_ssthresh = std::max(m_ssthresh, 4 * m_mss);
    cwnd = std::max(cwnd, 4 * m_mss);
}

void CPhonyTcp::clampCongestionWindow()
{
    // The window can never use more than both buffers hold; the clamp keeps
    // the additive growth of a long loss-free stream from wrapping.
    uint32_t limit = 2 * std::max(m_snd_buf_len, m_rcv_buf_len) + 8 * m_mss;
    if (cwnd > limit) {
        cwnd = limit;
    }
}

uint32_t CPhonyTcp::queue(const CPacket& packet, bool control)
{
    uint32_t size = uint32_t(packet.size());
    if (size > m_sndBuffer->writeRemaining()) {
        if (control) {
            PTCP_LOG(PTCP_ERROR, "%s %d control segment length must zero!\n", __FILE__, __LINE__);
        }
        return 0;
    }
    PhonyTcpOutSegment segment{};
    segment.seq = m_sndUna + m_sndBuffer->buffered();
    segment.length = size;
    segment.control = control;
    segment.timeQueued = now64();
    uint32_t written = 0;
    if (m_sndBuffer->write(packet, &written) != CFifoBuffer::resultOk) {
        return 0;
    }
    m_unsent.push_back(segment);
    m_stats.stats.sendBufferFree = m_sndBuffer->writeRemaining();
    return written;
}

void CPhonyTcp::queueConnectSegment()
{
    CByteStream stream(CByteStream::networkOrder);
    stream.writeByte(kPtcpControlConnect);
    if (m_supportWindowScale) {
        stream.writeByte(kPtcpOptionWindowScale);
        stream.writeByte(1);
        stream.writeByte(m_rcvScale);
    }
    // The connect message may leave before any window was heard from the peer.
    m_snd_wnd = stream.length();
    CPacket message(stream.length(), 0);
    if (!message.valid()) {
        PTCP_LOG(PTCP_ERROR, "%s %d no memory for the connect message\n", __FILE__, __LINE__);
        return;
    }
    std::memcpy(message.getBuffer(), stream.data(), stream.length());
    queue(message, true);
}

void CPhonyTcp::parseOptions(const uint8_t* bytes, uint32_t length)
{
    bool seen[256] = {};
    CByteStream stream(bytes, length);
    while (stream.length() > 0) {
        uint8_t kind = 0;
        stream.readByte(&kind);
        if (kind == kPtcpOptionEnd) {
            break;
        }
        if (kind == kPtcpOptionNoop) {
            continue;
        }
        uint8_t optionLength = 0;
        if (!stream.readByte(&optionLength) || optionLength > stream.length()) {
            PTCP_LOG(PTCP_ERROR, "%s %d Invalid option length received\n", __FILE__, __LINE__);
            return;
        }
        applyOption(kind, stream.data(), optionLength);
        stream.skip(optionLength);
        seen[kind] = true;
    }
    if (!seen[kPtcpOptionWindowScale]) {
        PTCP_LOG(PTCP_WARN, "%s %d Peer doesn't support window scaling\n", __FILE__, __LINE__);
        if (m_rcvScale > 0) {
            resizeReceiveBuffer(0xFFFF);
            m_sndScale = 0;
        }
    }
}

void CPhonyTcp::applyOption(uint8_t kind, const uint8_t* value, uint32_t length)
{
    if (kind == kPtcpOptionMss) {
        PTCP_LOG(PTCP_WARN, "%s %d Peer specified MSS option which is not supported\n", __FILE__, __LINE__);
    } else if (kind == kPtcpOptionWindowScale) {
        if (length == 1) {
            // A shift of 32 or more is undefined and anything above 14 is absurd.
            m_sndScale = std::min<uint8_t>(value[0], uint8_t(kMaxWindowScale));
        } else {
            PTCP_LOG(PTCP_WARN, "%s %d Invalid window scale option received\n", __FILE__, __LINE__);
        }
    }
}

int CPhonyTcp::packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t length, uint32_t now,
                      bool withGap)
{
    PhonyTcpSegmentHeader header;
    header.magic = m_magic;
    header.seq = seq;
    header.ack = m_rcvNext;
    header.controlFlags = flags;
    header.window = uint16_t(std::min<uint32_t>(m_rcvWnd >> m_rcvScale, 0xFFFFu));
    header.timestamp = now;
    header.echo = m_tsRecent;
    m_tsLastAck = m_rcvNext;

    m_scatter[0].data = m_header;
    m_scatter[0].length = kPtcpHeaderSize;
    int count = 1;
    if (length > 0) {
        int entries = 0;
        uint32_t readLength = 0;
        int result = m_sndBuffer->readOffset(&m_scatter[1], &entries, length, offset, &readLength);
        if (result != CFifoBuffer::resultOk) {
            PTCP_LOG(PTCP_ERROR, "%s %d packet failed!\n", __FILE__, __LINE__);
            return 2;
        }
        if (readLength != length) {
            PTCP_LOG(PTCP_ERROR, "%s %d read length is not equal, read len:%u need len:%u\n!\n", __FILE__,
                     __LINE__, readLength, length);
            return 2;
        }
        count += entries;
    } else if (withGap) {
        size_t gapLength = PhonyTcpGapList::build(m_rcvNext, m_outOfOrder, m_gapBuffer);
        if (gapLength > 0) {
            m_scatter[1].data = m_gapBuffer;
            m_scatter[1].length = uint32_t(gapLength);
            header.optionFlag = 1;
            ++count;
        }
    }
    header.encode(m_header);
    int result = m_notify ? m_notify->TcpWritePacket(this, m_scatter.data(), count) : 0;
    if (length > 0) {
        if (result != 0) {
            PTCP_LOG(PTCP_ERROR, "%s %d TcpWritePacket failed!\n", __FILE__, __LINE__);
            return result;
        }
        m_lastSend = now;
        ++m_dataSegmentsSent;
    }
    m_ackPending = false;
    m_ts_ack = 0;
    m_lastTraffic = now;
    return 0;
}

bool CPhonyTcp::transmit(PhonyTcpOutSegment& segment, bool fromUnsent, uint32_t now)
{
    int result = 1;
    for (int i = 0; i < kMaxBuildRepeats && result == 1; ++i) {
        result = packet(segment.seq, segment.control ? kPtcpFlagControl : 0, segment.seq - m_sndUna,
                        segment.length, now, false);
    }
    if (result == 2) {
        PTCP_LOG(PTCP_ERROR, "%s %d packet failed\n", __FILE__, __LINE__);
        return false;
    }
    if (result != 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d this packet must too large!\n", __FILE__, __LINE__);
        return false;
    }
    if (fromUnsent) {
        m_sndNext += segment.length;
        PhonyTcpOutSegment sent = segment;
        sent.transmissions = 1;
        sent.resendMark = false;
        sent.gapResent = false;
        sent.lastGapResend = 0;
        sent.lastTransmit = now;
        m_retrans.push_back(sent);
        m_unsent.pop_front();
    } else {
        if (segment.transmissions < 255) {
            ++segment.transmissions;
        }
        segment.lastTransmit = now;
    }
    if (!m_rtoRunning) {
        m_rtoBase = now;
        m_rtoRunning = true;
    }
    return true;
}

void CPhonyTcp::attemptSend(int ackMode)
{
    uint32_t now = now32();
    if (int32_t(now - m_lastSend) > int32_t(m_rx_rto)) {
        cwnd = 4 * m_mss;
    }
    for (;;) {
        uint32_t effective = cwnd;
        if (m_dupAcks == 1 || m_dupAcks == 2) {
            effective += m_dupAcks * m_mss;
        }
        uint32_t window = std::min(m_snd_wnd, effective);
        uint32_t inFlight = m_sndNext - m_sndUna;
        uint32_t usable = inFlight < window ? window - inFlight : 0;
        m_stats.stats.bytesInFlight = inFlight;
        uint32_t buffered = m_sndBuffer->buffered();
        uint32_t available = std::min(buffered - inFlight, m_mss);
        if (available > usable) {
            if (4 * uint64_t(usable) < window) {
                break;
            }
            available = usable;
        }
        if (available == 0 || m_unsent.empty()) {
            break;
        }
        PhonyTcpOutSegment& segment = m_unsent.front();
        bool last = false;
        if (segment.length > available) {
            PTCP_LOG(
                PTCP_TRACE,
                "%s:%d, unenough space! segmentLen: %u nAvailable:%u nUseable:%u dataLen:%u nInFlight:%u "
                "m_snd_wnd:%u cwnd:%u\n",
                __FILE__, __LINE__, segment.length, available, usable, buffered, inFlight, m_snd_wnd, cwnd);
            last = true;
        }
        if (!transmit(segment, true, now)) {
            PTCP_LOG(PTCP_ERROR, "%s %d transmit failed\n", __FILE__, __LINE__);
            closedown(kPtcpConnAborted);
            return;
        }
        ackMode = 0;
        if (last) {
            break;
        }
    }
    if (ackMode == 1) {
        if (m_ackPending) {
            packet(m_sndNext, 0, 0, 0, now, false);
        } else {
            m_ts_ack = now;
            m_ackPending = true;
        }
    }
}

uint32_t CPhonyTcp::probeInterval() const
{
    // Spacing probes by the backed-off timeout alone would outgrow the silence
    // limit and close a connection whose peer answers every probe.
    return std::min<uint32_t>(m_rx_rto, kMaxProbeInterval);
}

uint32_t CPhonyTcp::congestionWindow()
{
    CMutexGuard guard(m_mutex);
    return cwnd;
}

uint32_t CPhonyTcp::bytesInFlight()
{
    CMutexGuard guard(m_mutex);
    return m_sndNext - m_sndUna;
}

uint32_t CPhonyTcp::bytesBufferedNotSent()
{
    CMutexGuard guard(m_mutex);
    return m_sndBuffer->buffered() + m_sndUna - m_sndNext;
}

uint32_t CPhonyTcp::roundTripTime()
{
    CMutexGuard guard(m_mutex);
    return m_srtt;
}

uint32_t CPhonyTcp::retransmitTimeout()
{
    CMutexGuard guard(m_mutex);
    return m_rx_rto;
}

uint32_t CPhonyTcp::slowStartThreshold()
{
    CMutexGuard guard(m_mutex);
    return m_ssthresh;
}

uint32_t CPhonyTcp::sendWindow()
{
    CMutexGuard guard(m_mutex);
    return m_snd_wnd;
}

uint32_t CPhonyTcp::receiveWindow()
{
    CMutexGuard guard(m_mutex);
    return m_rcvWnd;
}

uint8_t CPhonyTcp::receiveWindowScale()
{
    CMutexGuard guard(m_mutex);
    return m_rcvScale;
}

uint8_t CPhonyTcp::sendWindowScale()
{
    CMutexGuard guard(m_mutex);
    return m_sndScale;
}

bool CPhonyTcp::isReceiveBufferFull()
{
    CMutexGuard guard(m_mutex);
    return m_rcvBuffer->writeRemaining() == 0;
}

void CPhonyTcp::disableWindowScale()
{
    CMutexGuard guard(m_mutex);
    m_supportWindowScale = false;
}

void CPhonyTcp::setSendWindowScale(uint8_t scale)
{
    CMutexGuard guard(m_mutex);
    m_sndScale = std::min<uint8_t>(scale, uint8_t(kMaxWindowScale));
}

void CPhonyTcp::setMtu(uint16_t mtu)
{
    CMutexGuard guard(m_mutex);
    m_mtu = mtu;
    if (m_state == TCP_ESTABLISHED) {
        updateMss();
    }
}

} // namespace Korvel::Tou
