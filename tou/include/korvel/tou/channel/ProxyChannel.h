#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "korvel/infra/Mutex.h"
#include "korvel/infra/ReadWriteMutex.h"
#include "korvel/memory/Packet.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LingeringCloser.h"
#include "korvel/tou/channel/ProxySession.h"
#include "korvel/tou/channel/PtcpChannel.h"
#include "korvel/tou/channel/PtcpChannelMng.h"
#include "korvel/tou/channel/TouMessage.h"

namespace Korvel::Tou {

// One tunnel to one device: a PTCP stream and the TCP sessions multiplexed
// over it as Tou messages. Owns the session table, the channel state, the
// link-switch state word, the send path into the stream, the receive path out
// of it and the round-robin pump from the sessions into the stream.
//
// Locks, outermost first: the pool thread's task lock, the receive lock, the
// session lock, the stream lock (shared for every use of the stream,
// exclusive only to change the pointer); the state, switch and pending-ack
// locks guard one word each and are held alone; the retry lock comes after
// the session lock and before the pending-ack and stream locks, which a retry
// takes one at a time; the lingering close's lock comes last of all. A
// stream's last reference is dropped only with none of these held: dropping
// it waits for the PhonyTcp threads, which may be waiting for one of them.
class CProxyChannel
{
public:
    enum State
    {
        stateInit = 0,
        stateDisconnect = 1, // final
        stateConnSuccess = 2,
    };

    using StreamPtr = CPtcpChannelMng::ChannelPtr;
    using SessionPtr = Korvel::Memory::TSharedPtr<CProxySession>;

    // Room left in the stream for the channel's own control messages.
    static constexpr int kControlReserve = 256;
    // Acks the stream refused are kept for a retry: every "CONN" and end
    // word, and up to this many answers to SYNs.
    static constexpr size_t kMaxPendingAcks = 1024;

    CProxyChannel();
    virtual ~CProxyChannel();

    CProxyChannel(const CProxyChannel&) = delete;
    CProxyChannel& operator=(const CProxyChannel&) = delete;

    int getState();
    // Disconnect is final.
    void setState(int state);
    int getSwitchState();
    void setSwitchState(int state);
    void transferState();

    // The stream's result: bytes taken, -1 refused; 0 without a stream. A
    // refused ack waits for a retry, and one of a session with an ack still
    // waiting waits behind it (0), so the peer never sees them out of order.
    int sendData(const Korvel::Memory::CPacket& packet);
    // One session's packets. Bytes taken with the packets taken; 0 (nothing
    // taken) unless connected, or while a word of the session waits for a
    // retry; -1 when the stream refused for good (not merely full).
    int writev(const Korvel::Memory::CPacket* packets, int count, int* taken);
    int getWritableSize();

    // True only when the message went into the stream.
    virtual bool sendKeepAlive();
    // Virtual so that a test can hold either end right after its pause or
    // its acknowledgement went out, while the other end's answer arrives.
    virtual bool sendPause();
    virtual bool sendPauseAck(uint32_t channelId);
    virtual bool sendResume(uint32_t channelId);
    virtual bool sendResumeAck(uint32_t channelId);
    bool sendResumeSuccess();
    bool sendSyn(uint32_t sessionId, const char* host, uint16_t port);
    bool sendAck(uint32_t sessionId, int ackState);

    SessionPtr createSession(uint32_t sessionId, const std::string& host, uint16_t port, int mtu);
    // For the sessions created from now on: how long one whose player ended
    // its stream waits for more from the peer (CProxySession's default unless
    // set).
    void setEndedPlayerQuietLimit(uint64_t ms) { m_endedPlayerQuietMs = ms; }
    // For the sessions created from now on: their clock (CProxySession's
    // default unless set).
    void setSessionClock(const CProxySession::Clock& clock) { m_sessionClock = clock; }
    // Acks that wait for the stream to take them.
    size_t pendingAckCount();
    uint64_t endedPlayerQuietLimit() const { return m_endedPlayerQuietMs; }
    // The connections of sessions that ended in order close as
    // CLingeringCloser does, stepped by the heartbeat; the limit is its
    // kLimitMs unless set.
    void setLingerLimit(uint64_t ms) { m_lingering.setLimit(ms); }
    uint64_t lingerLimit() { return m_lingering.limit(); }
    // Lingering and cut connections alike.
    int lingeringCount() { return m_lingering.count(); }

    // Safe on a channel without a stream: false (or 0) and the record zeroed.
    bool queryRate(PtcpChannelRate& rate);
    bool getRemoteInfo(PtcpRemoteInfo& info);
    int getLocalPort();
    // 0 for a channel without a stream.
    uint32_t getPtcpChannelId();

    void addTask();
    void removeTask();
    // One pump pass; always true so the task stays registered.
    bool scheduleSessions();

    int sessionCount();
    std::vector<uint32_t> sessionIds();

    static bool checkTouPacket(const Korvel::Memory::CPacket& packet);
    static bool isSessionData(const Korvel::Memory::CPacket& packet);

protected:
    // The receive path of both sides: first the sessions write what they
    // hold, then messages are taken from the stream with the id until one is
    // refused by its session (it stays at the head) or none is left, then
    // the sessions write what they gathered.
    void receiveMessages(uint32_t streamId);
    // From the heartbeat: a player that could not take data when the last
    // segment came may take it now, with no further segment to come.
    void deliverPending();
    // Sends the acks the stream refused earlier, in order, up to the first
    // it refuses again. One pass at a time (the heartbeat's, or the pump's
    // for a session whose data waits): two at once would send the same head
    // twice.
    void retryPendingAcks();
    // A data or ACK message to the session it names; dropped when there is
    // none. The session lock is released before the session takes it.
    void deliverToSession(const Korvel::Memory::CPacket& packet, bool& consumed);
    // Each session's heartbeat, then the ended ones leave the table (with
    // their log line); those refused as "SINV" are handed to repeated.
    void sweepSessions(std::vector<Korvel::Memory::TSharedPtr<CProxySession>>& repeated);
    // The once-a-second work on sessions: each disconnected one leaves the
    // table (and tells its peer how it ended as it goes).
    void releaseDisconnectedSessions();
    // Takes a session's connection for a successor, with the receive path
    // shut out: it may be writing to that connection at this moment.
    int takeConnection(CProxySession& session);
    // The first step of the most derived destructor: after it neither the
    // stream's handler nor the pump calls into this channel.
    void beginTeardown();
    // From the heartbeat, whatever the channel's state: the connections of
    // sessions that ended in order close once that is safe, and those of cut
    // sessions are reset once their peers hold what was written.
    void stepLingering(uint64_t now) { m_lingering.step(now); }

    // The stream a readable call with this id reads; called under the stream
    // lock (shared).
    virtual CPtcpChannel* streamFor(uint32_t streamId);
    // One received message: malformed ones are dropped, session data and
    // acknowledgements go to their session, a disconnect ends the channel;
    // every other type is the side's own (onControlMessage).
    void onTouPacket(const Korvel::Memory::CPacket& packet, bool& consumed);
    virtual void onControlMessage(const TouMessage& message) = 0;

    // Sessions taken out of the table are dropped after the session lock.
    using SessionList = std::vector<SessionPtr>;

    // Declared before the session table: it takes the connections of the
    // sessions the table still holds when the channel goes, and ends them.
    CLingeringCloser m_lingering;
    Korvel::Infra::CMutex m_stateLock;
    int m_state;
    Korvel::Infra::CMutex m_switchLock;
    int m_switchState;
    Korvel::Infra::CMutex m_sessionLock;
    std::map<uint32_t, SessionPtr> m_sessions;
    uint64_t m_creationTime;
    uint32_t m_keepAliveCount;
    uint32_t m_lastServedId;
    Korvel::Infra::CReadWriteMutex m_streamLock;
    StreamPtr m_stream;
    // Under the receive lock: the stream the message being handled came on.
    uint32_t m_receivingStreamId;

private:
    // True when the packet is an ack that now waits for a retry.
    bool queueAck(const Korvel::Memory::CPacket& packet, bool refused);
    // The stream's send, past the waiting acks.
    int sendToStream(const Korvel::Memory::CPacket& packet);
    // Under the pending-ack lock: an ack of the session waits for a retry.
    bool ackWaitsForLocked(uint32_t sessionId) const;
    // From the pump under the session lock: true when an ack of the session
    // still waits after a retry, so its data must wait too.
    bool dataWaitsBehindAck(uint32_t sessionId);
    // A retry pass, under the retry lock.
    void sendPendingAcks();
    // A session's orderly close: its connection lingers here.
    void lingerConnection(const CProxySession::SocketPtr& socket);
    // A cut session's close: its connection is reset here once its peer
    // holds what was written.
    void cutConnection(const CProxySession::SocketPtr& socket);
    // Under the receive lock: each session writes what it holds.
    void flushSessions();
    // Under the receive lock: messages from the stream until one is refused
    // or none is left.
    void takeMessages(uint32_t streamId);

    // Serialises the receive path between the PhonyTcp reactor and the
    // heartbeat: two threads must never peek and pop the same head.
    Korvel::Infra::CMutex m_recvLock;
    // Under m_recvLock: a message was left at the head for a busy session.
    bool m_recvBlocked;
    bool m_closing;
    std::atomic<bool> m_taskRegistered;
    std::atomic<uint64_t> m_endedPlayerQuietMs;
    CProxySession::Clock m_sessionClock;
    Korvel::Infra::CMutex m_pendingAckLock;
    struct PendingAck
    {
        uint32_t sessionId = 0;
        int ackState = 0;
    };
    // Sent from the front, one at a time.
    std::deque<PendingAck> m_pendingAcks;
    // Its size, written under the pending-ack lock, read without it.
    std::atomic<size_t> m_pendingAckTotal;
    // Held for a whole retry pass.
    Korvel::Infra::CMutex m_retryLock;
};

} // namespace Korvel::Tou
