#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/memory/Packet.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/PtcpChannel.h"

namespace Korvel::Tou {

// One proxied TCP connection inside a proxy channel: the player's connection
// on the client side, the connection to the device's port on the device side.
// It knows its channel only through three function objects.
class CProxySession
{
public:
    enum State
    {
        stateInit = 0,
        stateConn = 1,
        stateConnRepeatId = 2,
        stateConnFail = 3,
        stateConnTimeout = 4,
        stateConnAcked = 5, // no name in log lines
        stateConnSuccess = 6,
        stateDisconnect = 7,
    };

    // The channel's sendData, getWritableSize and writev.
    using SendFunction = Korvel::Infra::TFunction1<int, const Korvel::Memory::CPacket&>;
    using SpaceFunction = Korvel::Infra::TFunction0<int>;
    using BatchSendFunction = Korvel::Infra::TFunction3<int, const Korvel::Memory::CPacket*, int, int*>;
    using SocketPtr = Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket>;
    // Takes a connection to close it: one that ended in order (the channel's
    // lingering close) or one whose stream was cut (the channel's cut close).
    using CloseFunction = Korvel::Infra::TFunction1<void, const SocketPtr&>;

    static constexpr int kReadBufferSize = 0x20000;
    static constexpr int kDefaultMtu = 1280;
    static constexpr int kPlayerBufferSize = 0x80000;
    static constexpr uint64_t kConnectLimitMs = 5000;
    // How long a session whose player ended its stream waits for the device
    // to send more before it takes the end as a close: as long as the stream
    // itself waits for a silent peer, so a slow answer still fits.
    static constexpr uint64_t kEndedPlayerQuietMs = CPtcpChannel::kSilenceLimitMs;
    // What the hold gathers before it is written without waiting for the
    // end of the receive pass.
    static constexpr size_t kMaxBatchBytes = 65536;

    // How a session ended. Both what the peer is told and what becomes of
    // the connection follow from it alone (wordFor, closeConnection).
    enum class End
    {
        running,
        // Never reached the peer: its connect failed or timed out, its id
        // was refused, or (client) the peer ended it before its "CONN".
        // "DISC"; the connection is reset at once (nothing of it crossed): a
        // player reads what is nearest to a refused connection.
        unconnected,
        // Its connection went on to a successor session: "DISC" for this
        // id, and nothing to close.
        handedOn,
        // The peer ended in order and everything it sent was written:
        // "DISC"; the connection's orderly (lingering) close.
        peerEnded,
        // The peer was cut and everything it sent before was written:
        // "DISC"; the cut close, a reset once the connection holds it all.
        peerCut,
        // The connection ended its stream in order, and everything read
        // from it is in the stream: "DISC". A device's port is closed in
        // order; a player's connection (half-closed, the answer silent past
        // the limit) is reset.
        ownEnded,
        // The connection failed or lost data: a read or write that failed,
        // a reset, bytes the stream refused. "RSET"; reset.
        ownFailed,
        // The channel let a running session go (a deleted mapping, a
        // released client, a dead channel): "RSET". A player's connection
        // is reset at once, a device's port gets the cut close.
        letGo,
    };

    // A clock of milliseconds that never goes back.
    using Clock = Korvel::Infra::TFunction0<uint64_t>;

    CProxySession(uint32_t id, const SendFunction& send, const SpaceFunction& space,
                  const BatchSendFunction& batchSend, const std::string& targetHost, uint16_t targetPort,
                  int mtu);
    // Tells the peer how the session ended, once, and closes the connection
    // as that end wants (End).
    ~CProxySession();

    CProxySession(const CProxySession&) = delete;
    CProxySession& operator=(const CProxySession&) = delete;

    // Adopts an accepted connection; the session becomes its one closer.
    bool attachSocket(int fd);
    // Starts a non-blocking connect (device side). False when it failed at once.
    bool connect(const char* host, uint16_t port, int recvBuffer, int sendBuffer);
    // Hands the connection to a successor session: returns the descriptor and
    // leaves this session without one.
    int detachSocket();

    int getState();
    void setState(int state);
    // End::running until the session ended.
    End ending();
    // The ACK code that tells the peer of an end.
    static int wordFor(End end);
    uint32_t getId() const { return m_id; }
    int getSocketFd();
    const std::string& getTargetHost() const { return m_targetHost; }
    uint16_t getTargetPort() const { return m_targetPort; }
    int getMtu() const { return m_mtu; }
    // True when nothing taken from the stream waits to be written.
    bool isSendIdle() const { return m_held.empty(); }
    // How often this connection was given a new id after "SINV".
    int getRecreateCount() const { return m_recreateCount; }
    void setRecreateCount(int count) { m_recreateCount = count; }

    // The session's time (monotonicMilliseconds unless set): its connect
    // limit and the waits after the player's end run on it. Setting it
    // starts the connect limit over.
    void setClock(const Clock& clock);

    // The wait after the player's end of stream (kEndedPlayerQuietMs unless
    // set); it runs only while nothing waits to be written to the player.
    // Its end is orderly only when everything the player sent is in the
    // stream and no write to the player failed.
    void setEndedPlayerQuietLimit(uint64_t ms) { m_endedPlayerQuietMs = ms; }
    uint64_t endedPlayerQuietLimit() const { return m_endedPlayerQuietMs; }
    // Where the connection goes when the session ended in order. Without one
    // it is closed at once, which resets a connection with unread input.
    void setOrderlyClose(const CloseFunction& close) { m_orderlyClose = close; }
    // Where the connection goes when the stream was cut after data crossed
    // it. Without one it is reset at once, dropping what it did not take.
    void setCutClose(const CloseFunction& close) { m_cutClose = close; }

    void heartbeat();
    // The pump's read: false when the session has died. channelFull is set
    // when the stream had no room for even half a message.
    bool readTcp(bool& channelFull);
    // For tests: called on the pump's thread when a read met the end of the
    // connection's input (its end of stream or a failure), before the
    // session takes it in, so that a test can place another thread's work
    // at that point. Set it before the pump first reads: it is read without
    // a lock.
    void setReadEndHook(const Korvel::Infra::TFunction0<void>& hook) { m_readEndHook = hook; }
    // One message of this session from the stream. Data is taken into the
    // session's hold and written with what follows it in one call
    // (flushPending), up to kMaxBatchBytes. consumed false: not taken, since
    // the player did not take all of the last write; offer it again once the
    // hold is written.
    bool onData(const Korvel::Memory::CPacket& packet, bool& consumed);
    void flushPending();
    bool sendAck(int ackState);
    void setsockopt(int option, uint16_t value);

    // The bytes read for a stream with space bytes free: the largest count
    // whose messages of at most mtu payload bytes, headers included, fit.
    static int computeTake(int space, int mtu, int* messages);

private:
    enum PeerWord
    {
        peerWordNone = 0,
        peerWordEnd = 1,
        peerWordCut = 2,
    };

    // States 0, 1, 5 and 6: the session has neither ended nor had its id
    // refused; only then does it take data, and can it end.
    static bool isRunning(int state);
    // Ends a running session as how says, in state
    // state; false when it had ended already, which keeps the first end.
    bool finish(End how, int state = stateDisconnect);
    // How a session the channel lets go ended, from what it had done.
    End endWhenLetGo();
    void closeConnection(End how);
    bool sendUnsent(bool& channelFull);
    void dropHeld();
    // The peer's end ("DISC", or "RSET", or "SINV" on an established
    // session from a peer of the round before "RSET").
    bool endOnPeersWord(PeerWord word);
    void endIfPeerEnded();
    // A read met the end of the connection's input: nothing more is read.
    // True when that was its end of stream and no write to it had failed,
    // a write under way included.
    bool inputEndedInOrder();
    // A write to the connection failed (called under m_writeLock, before
    // the failed call's hold ends): nothing more can be written, but what
    // its other end sent before it went is still read and sent on.
    void writeFailed();
    // Something taken from the stream waits for the player: in the hold or
    // in the connection's send queue.
    bool holdsDataForPlayer();
    uint64_t now() const { return m_clock(); }

    uint32_t m_id;
    SocketPtr m_socket;
    Clock m_clock;
    uint64_t m_startTime;
    // Held by a write to the connection from its call until a failure of
    // it is marked, and by every decision of how the session ended: after a
    // failed write the system tells the connection's reset to that write
    // alone, and a read that meets the end of input meanwhile sees a plain
    // end of stream. Taken before m_stateLock.
    Korvel::Infra::CMutex m_writeLock;
    Korvel::Infra::CMutex m_stateLock;
    int m_state;
    // With m_state, under m_stateLock.
    End m_end;
    SendFunction m_send;
    SpaceFunction m_space;
    BatchSendFunction m_batchSend;
    std::unique_ptr<char[]> m_readBuffer;
    std::string m_targetHost;
    uint16_t m_targetPort;
    int m_mtu;
    struct HeldMessage
    {
        Korvel::Memory::CPacket packet;
        int offset; // the first byte not yet written
    };
    // Data taken from the stream and not yet written to the connection,
    // oldest first (receive path only).
    std::deque<HeldMessage> m_held;
    // Read by the heartbeat too.
    std::atomic<size_t> m_heldBytes;
    // The last write left bytes: the player takes no more for now.
    bool m_writeBlocked;
    // The connection is a player's (attachSocket), whose end of stream is a
    // half-close: the answer is still written to it.
    bool m_playerSide;
    // The connection's end of stream was read, or reading it failed:
    // nothing more is read from it. Set under m_stateLock where a failed
    // write may meet it.
    std::atomic<bool> m_inputEnded;
    // A write to the connection failed: what comes from the peer is
    // dropped, and whatever way the session ends, it was cut. Set under
    // m_writeLock, with the failed call, and m_stateLock.
    std::atomic<bool> m_writeFailed;
    // The peer's end came (PeerWord): the session ends once the hold is
    // written. A cut stays a cut whatever follows it.
    std::atomic<int> m_peerWord;
    // When the device's data last came in, was written to the player or was
    // seen waiting for the player.
    std::atomic<uint64_t> m_lastAnswerTime;
    std::atomic<uint64_t> m_endedPlayerQuietMs;
    // The session reached its peer: "CONN" taken (client) or sent (device).
    // Only then can it be cut.
    std::atomic<bool> m_established;
    // Messages already cut from the connection's bytes that the stream did not
    // take (pump only): they go before any new read, so the byte stream never
    // gets a gap.
    std::vector<Korvel::Memory::CPacket> m_unsent;
    int m_recreateCount;
    CloseFunction m_orderlyClose;
    CloseFunction m_cutClose;
    Korvel::Infra::TFunction0<void> m_readEndHook;
};

} // namespace Korvel::Tou
