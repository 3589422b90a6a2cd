#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/Packet.h"
#include "korvel/tou/ptcp/PhonyTcpNotify.h"
#include "korvel/tou/ptcp/PhonyTcpSegment.h"
#include "korvel/tou/ptcp/PtcpStatistics.h"
#include "korvel/tou/ptcp/ScatterEntry.h"

namespace Korvel::Tou {

class CReceiverBuffer;
class CUdpSendBuffer;

// Error numbers kept in the error field. They carry the Windows Sockets values
// on every platform; they are this library's own and never compared with errno.
enum PtcpError
{
    kPtcpInvalidState = 22,
    kPtcpWouldBlock = 10035,
    kPtcpMessageSize = 10040,
    kPtcpConnAborted = 10053,
    kPtcpConnReset = 10054,
    kPtcpNotConnected = 10057,
};

enum PtcpState
{
    TCP_LISTEN = 0,
    TCP_SYN_SENT = 1,
    TCP_SYN_RECEIVED = 2,
    TCP_ESTABLISHED = 3,
    TCP_CLOSED = 4,
};

// One queued packet of the sending side.
struct PhonyTcpOutSegment
{
    uint32_t seq;
    uint32_t length;
    uint32_t lastGapResend;
    bool gapResent;        // lastGapResend holds a time
    uint8_t transmissions; // stays at 255 once there
    bool control;
    bool resendMark;
    uint64_t timeQueued;
    uint32_t lastTransmit; // segment time of the latest copy sent
};

// The reliable, windowed PhonyTcp connection. It knows nothing of sockets or
// threads: it takes datagrams and the time of its clock, and gives datagrams
// (through its owner's TcpWritePacket) and the time until its next timed
// event. Every datagram carries exactly one whole application packet.
class CPhonyTcp
{
public:
    enum : uint32_t
    {
        kMinPacketLength = 296,
        kDefaultMtu = 1480,
        kHeaderOverhead = 52,
        kDefaultRecvBuffer = 0xFFFF,
        kDefaultSendBuffer = 0x20000,
        kDefaultAckDelay = 80,
        kInitialRto = 3000,
        kMinRto = 250,
        kMaxRto = 60000,
        kRtoCapBeforeEstablished = 100,
        kProbeSilenceLimit = 15000,
        kMaxProbeInterval = 5000,
        kGapResendSpacing = 200,
        kDefaultTimeout = 4000,
        kClosedTimeout = 60000,
        // A receiver reads datagrams into 2048 bytes; larger ones never arrive whole.
        kMaxDatagram = 2048,
        kMaxPacketSize = kMaxDatagram - kPtcpHeaderSize,
        kMaxWindowScale = 14,
        // Established, a timeout backs off no further than this (or the
        // measured timeout, when that is longer): a live stream whose resend
        // or answer was lost a few times in a row must not sit idle for tens
        // of seconds while the path already works again.
        kBackoffCeiling = 1000,
        // The tail probe: when nothing has been acknowledged for twice the
        // round trip plus this slack, the newest outstanding packet is sent
        // again, so a lost last packet or a lost answer to a whole flight
        // costs a few round trips, not the full timeout.
        kTailProbeSlack = 20,
        // A window reopened from below one packet is announced again this
        // often (doubling) until the peer's data shows it was heard.
        kWindowRepeatInterval = 40,
        kWindowRepeats = 4,
        // Least spacing of two resends of one packet reported missing.
        kMinGapResendSpacing = 5,
    };

    // Loss-recovery rules. Both sets speak the same wire format and work with
    // each other; the original set is what deployed peers run, kept so tests
    // and the benchmark can put such a peer at one end.
    enum class RecoveryRules
    {
        // Timeout resends the oldest packet only, backs off to 60 s; missing
        // packets are resent at the next timer pass; a reopened window is
        // announced once.
        Original,
        // The default: missing packets resent on the report itself, a tail
        // probe, the oldest and newest resent on a timeout, back-off capped at
        // kBackoffCeiling and ended by any new acknowledgement, and a reopened
        // window announced until the peer's data arrives.
        Prompt,
    };

    // Clock seam: answers milliseconds; the low 32 bits are segment time.
    typedef uint64_t (*ClockFunction)(void* context);

    explicit CPhonyTcp(IPhonyTcpNotify* notify);
    ~CPhonyTcp();
    CPhonyTcp(const CPhonyTcp&) = delete;
    CPhonyTcp& operator=(const CPhonyTcp&) = delete;

    int connect();
    int send(const Memory::CPacket& packet);
    int sendv(const Memory::CPacket* packets, int count, int* sent);
    int recv(Memory::CPacket& out, bool peek);
    void pop();
    int readv(void* buffers, int count);
    int getOption(int option, int* value);
    int setOption(int option, int value);
    void close(bool force);
    // The owner drops a connection: a connected one sends the peer one reset,
    // since there is no orderly close and the peer would otherwise keep its
    // end until its silence limit. The connection is closed afterwards.
    void abort();

    // The owner's events raised under the lock, told once it is released.
    struct Events
    {
        bool connected = false;
        bool sendReady = false;
        bool dataReady = false;
        bool closed = false;
        int closeError = 0;
    };

    bool notifyPacket(const uint8_t* bytes, uint32_t length);
    // Datagrams read from the socket together: taken in order under one hold
    // of the lock and the events of all of them told once. Answers how many
    // were taken; when that is less than count, the next one was refused as
    // notifyPacket refuses.
    int notifyPackets(const uint8_t* const* datagrams, const uint32_t* lengths, int count);
    // notifyPackets in two steps, for an owner that sends what the connection
    // wrote meanwhile before the events are told: takePackets keeps them in
    // events, deliver tells them (call it without holding the owner's locks).
    int takePackets(const uint8_t* const* datagrams, const uint32_t* lengths, int count, Events* events);
    void deliver(const Events& events);
    // The timed events and the time until the next one. Every entry reads the
    // time from the connection's one clock (see setClock), so the connection
    // stays a function of its input and that clock.
    bool clock_check(int* timeout);
    void notifyClock();

    int getError() const { return m_error.load(); }
    void setError(int error) { m_error = error; }
    int state() const { return m_state.load(); }
    void getQueueStat(PtcpQueueStat* out);
    // A consistent copy of the statistics block, taken under the lock.
    void getStatistics(PtcpStatisticsBlock* out);
    // When, on the connection's clock, the last segment of the peer arrived
    // (data, acknowledgement or probe alike); before any, when it was built.
    uint64_t lastReceiveTime();
    void resetStatistics();

    uint32_t congestionWindow();
    uint32_t bytesInFlight();
    uint32_t bytesBufferedNotSent();
    uint32_t roundTripTime();
    uint32_t retransmitTimeout();
    uint32_t slowStartThreshold();
    uint32_t sendWindow();
    uint32_t receiveWindow();
    uint8_t receiveWindowScale();
    uint8_t sendWindowScale();
    bool isReceiveBufferFull();
    void disableWindowScale();
    void setSendWindowScale(uint8_t scale);
    void setMtu(uint16_t mtu);

    // Test seams: the time source, and the first sequence number of both
    // directions (both ends of a connection must be given the same value).
    void setClock(ClockFunction clock, void* context);
    void setInitialSequence(uint32_t sequence);
    void setRecoveryRules(RecoveryRules rules);

private:
    uint64_t now64() const;
    uint32_t now32() const { return uint32_t(now64()); }
    Events takeEvents();

    bool parse(const uint8_t* bytes, uint32_t length);
    bool process(const PhonyTcpSegment& segment);
    bool processReceiver(const PhonyTcpSegment& segment, int* ackMode, bool* newData, uint32_t now);
    bool processSender(const PhonyTcpSegment& segment, uint32_t now);
    void updateRecentTimestamp(const PhonyTcpSegment& segment);
    bool isRepeatedPureAck(const PhonyTcpSegment& segment);
    bool echoTimesOneRoundTrip(uint32_t echo) const;
    void sampleRoundTrip(uint32_t sample);
    void markGapSegments(const std::vector<PhonyTcpGapList::Gap>& gaps);
    int packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t length, uint32_t now, bool withGap);
    bool transmit(PhonyTcpOutSegment& segment, bool fromUnsent, uint32_t now);
    void attemptSend(int ackMode);
    uint32_t queue(const Memory::CPacket& packet, bool control);
    void queueConnectSegment();
    void parseOptions(const uint8_t* bytes, uint32_t length);
    void applyOption(uint8_t kind, const uint8_t* value, uint32_t length);
    void closedown(int error);
    bool resizeReceiveBuffer(uint32_t size);
    bool resizeSendBuffer(uint32_t size);
    void updateMss();
    bool retransAckSegment(uint32_t now);
    void updateSendRate(uint32_t now);
    void shrinkReceiveWindow(uint32_t length);
    void clampCongestionWindow();
    uint32_t probeInterval() const;
    bool prompt() const { return m_rules == RecoveryRules::Prompt; }
    uint32_t backoffCap() const;
    uint32_t tailProbeTimeout() const;
    uint32_t gapResendSpacing() const;
    bool onRetransmitTimeout(uint32_t now);
    bool tailProbe(uint32_t now);
    void repeatWindowUpdate(uint32_t now);

    IPhonyTcpNotify* m_notify;
    int m_shutdown;
    std::atomic<int> m_error;
    uint32_t m_magic;
    std::atomic<int> m_state;
    bool m_writeEnable;
    uint32_t m_lastTraffic;
    std::vector<PhonyTcpRange> m_outOfOrder;

    uint32_t m_rcv_buf_len;
    uint32_t m_rcvNext;
    uint32_t m_rcvWnd;
    uint32_t m_lastRecv;
    uint8_t m_rcvScale;
    CReceiverBuffer* m_rcvBuffer;

    std::deque<PhonyTcpOutSegment> m_unsent;
    uint32_t m_snd_buf_len;
    uint32_t m_sndNext;
    uint32_t m_snd_wnd;
    uint32_t m_lastSend;
    uint32_t m_sndUna;
    uint8_t m_sndScale;
    CUdpSendBuffer* m_sndBuffer;
    std::deque<PhonyTcpOutSegment> m_retrans;

    uint32_t m_mss;
    uint32_t m_mtu;
    uint32_t m_rtoBase;
    bool m_rtoRunning;
    uint32_t m_tsRecent;
    bool m_tsRecentSet;
    uint32_t m_tsLastAck;
    uint32_t m_rttVar;
    uint32_t m_srtt;
    bool m_rttSampled;
    uint32_t m_rx_rto;
    // rx_rto as the round-trip samples set it, before any back-off.
    uint32_t m_rtoEstimate;
    // A tail probe went out since the last new acknowledgement.
    bool m_tailProbed;
    uint32_t m_ssthresh;
    uint32_t cwnd;
    uint8_t m_dupAcks;
    // The last pure acknowledgement received without a gap block, to tell
    // the path's copies of it.
    struct LastPureAck
    {
        bool seen = false;
        uint32_t ack = 0;
        uint32_t timestamp = 0;
        uint32_t echo = 0;
        uint16_t window = 0;
    } m_lastPureAck;
    uint32_t m_recover;
    uint32_t m_ts_ack;
    bool m_ackPending;
    bool m_useNagle;
    uint32_t m_ackDelay;
    bool m_supportWindowScale;

    uint8_t m_header[kPtcpHeaderSize];
    std::vector<ScatterEntry> m_scatter;
    mutable Infra::CMutex m_mutex;

    PtcpStatisticsBlock m_stats;
    uint64_t m_rateSmoothed;
    uint64_t m_rateInner;
    uint32_t m_rateSampleTime;
    uint32_t m_rateSampleUna;
    bool m_rateSampled;

    uint8_t m_gapBuffer[256];
    std::vector<PhonyTcpGapList::Gap> m_gaps;
    uint32_t m_dataSegmentsSent;

    RecoveryRules m_rules;
    // Some segment of the retransmission list carries a resend mark.
    bool m_resendMarked;
    // Repeats of a reopened window's announcement still due, and when; the
    // right edge of the window announced before it reopened.
    int m_windowRepeatsLeft;
    uint32_t m_windowRepeatAt;
    uint32_t m_windowRepeatInterval;
    uint32_t m_windowRepeatEdge;

    ClockFunction m_clock;
    void* m_clockContext;
    // During the intake of datagrams read together (notifyPackets): they
    // arrived together, so the clock is read once for all of them (it is a
    // system call on some machines).
    bool m_inIntake;
    uint64_t m_heldTime;
    Events m_events;
};

} // namespace Korvel::Tou
