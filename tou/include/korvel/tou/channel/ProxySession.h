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

    CProxySession(uint32_t id, const SendFunction& send, const SpaceFunction& space,
                  const BatchSendFunction& batchSend, const std::string& targetHost, uint16_t targetPort,
                  int mtu);
    // Tells the peer how the session ended and closes the connection unless
    // it was handed on. An established session that did not end in order (the
    // peer's end, or its own connection's end of stream with everything read
    // from it in the stream) was cut: it sends "SINV" before its "DISC", which
    // the peer's established session takes as the cut (a peer of the old kind
    // ends its session on either). Every other end sends "DISC" alone.
    // When the peer ended the session in order after everything it sent was
    // written, the connection goes to the orderly close (setOrderlyClose);
    // when the peer cut it, to the cut close (setCutClose), which resets it
    // once it holds what was written. Otherwise a player's connection is
    // reset at once: an orderly close would pass the cut off as the end of
    // the answer; a device's connection whose own stream failed is reset,
    // and one the channel lets go while it runs goes to the cut close.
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

    // The wait after the player's end of stream (kEndedPlayerQuietMs unless
    // set); it runs only while nothing waits to be written to the player.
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
    // The end the destructor tells the peer: true for "DISC" alone.
    bool endedInOrder() const;
    void closeConnection();
    bool sendUnsent(bool& channelFull);
    void dropHeld();
    // The peer's "DISC", or its "SINV" on an established session.
    bool endOnPeersWord();
    void endIfPeerEnded();
    // Something taken from the stream waits for the player: in the hold or
    // in the connection's send queue.
    bool holdsDataForPlayer();

    uint32_t m_id;
    SocketPtr m_socket;
    uint64_t m_startTime;
    Korvel::Infra::CMutex m_stateLock;
    int m_state;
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
    // The player's end of stream was read: nothing more is read from it.
    std::atomic<bool> m_inputEnded;
    // The peer's "DISC" came: the session ends once the hold is written.
    std::atomic<bool> m_peerEnded;
    // When the device's data last came in, was written to the player or was
    // seen waiting for the player.
    std::atomic<uint64_t> m_lastAnswerTime;
    std::atomic<uint64_t> m_endedPlayerQuietMs;
    // The peer's "DISC" ended the session while it ran, with everything
    // before it written: the only end that closes the player's connection in
    // order.
    std::atomic<bool> m_endedByPeer;
    // The session reached its peer: "CONN" taken (client) or sent (device).
    // Only then does "SINV" mean a cut.
    std::atomic<bool> m_established;
    // The peer's "SINV" came to the established session: the peer's end
    // that follows (its "DISC", or the hold written) is a cut.
    std::atomic<bool> m_peerCut;
    // The peer's cut ended the session, with everything before it written.
    std::atomic<bool> m_cutByPeer;
    // The connection itself failed: a read or write error, a reset.
    std::atomic<bool> m_connectionFailed;
    // Messages already cut from the connection's bytes that the stream did not
    // take (pump only): they go before any new read, so the byte stream never
    // gets a gap.
    std::vector<Korvel::Memory::CPacket> m_unsent;
    int m_recreateCount;
    CloseFunction m_orderlyClose;
    CloseFunction m_cutClose;
};

} // namespace Korvel::Tou
