#include "korvel/tou/channel/ProxySession.h"

#include <algorithm>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/StateNames.h"
#include "korvel/tou/channel/TouMessage.h"
#include "korvel/tou/ptcp/PhonyTcp.h"

namespace Korvel::Tou {

using Korvel::Infra::CMutexGuard;
using Korvel::Infra::monotonicMilliseconds;
using Korvel::Memory::CPacket;
using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;
using Korvel::NATTraver::Socket;

namespace {

// PhonyTcp refuses a message larger than one datagram carries; a larger MTU
// would make every full message a hard failure of the stream.
constexpr int kLargestMtu = int(CPhonyTcp::kMaxPacketSize) - TouMessage::headerSize;

int usableMtu(int mtu)
{
    if (mtu <= 0) {
        return CProxySession::kDefaultMtu;
    }
    return std::min(mtu, kLargestMtu);
}

} // namespace

CProxySession::CProxySession(uint32_t id, const SendFunction& send, const SpaceFunction& space,
                             const BatchSendFunction& batchSend, const std::string& targetHost,
                             uint16_t targetPort, int mtu)
    : m_id(id), m_socket(new Socket(false)), m_clock(&monotonicMilliseconds),
      m_startTime(monotonicMilliseconds()), m_state(stateInit), m_end(End::running), m_send(send),
      m_space(space), m_batchSend(batchSend), m_readBuffer(new char[kReadBufferSize]),
      m_targetHost(targetHost), m_targetPort(targetPort), m_mtu(usableMtu(mtu)), m_heldBytes(0),
      m_writeBlocked(false), m_playerSide(false), m_inputEnded(false), m_writeFailed(false),
      m_peerWord(peerWordNone), m_lastAnswerTime(0), m_endedPlayerQuietMs(kEndedPlayerQuietMs),
      m_established(false), m_recreateCount(0)
{
    KORVEL_NAT_LOG(logLevelTrace, "CProxySession MTU :%d\n", m_mtu);
}

CProxySession::~CProxySession()
{
    End how;
    {
        CMutexGuard guard(m_stateLock);
        if (m_end == End::running) {
            m_end = endWhenLetGo();
        }
        how = m_end;
    }
    sendAck(wordFor(how));
    KORVEL_NAT_LOG(logLevelTrace, "[%p][%u]CProxySession::~CProxySession state:[%s]()\n",
                   static_cast<void*>(this), m_id, getSessionStateName(getState()).c_str());
    closeConnection(how);
}

CProxySession::End CProxySession::endWhenLetGo()
{
    if (m_socket->getFd() < 0) {
        return End::handedOn;
    }
    if (!m_established) {
        // The peer never had it: nothing crossed that a cut could spoil.
        return End::unconnected;
    }
    if (m_writeFailed) {
        return End::ownFailed;
    }
    if (m_playerSide && m_inputEnded && m_unsent.empty()) {
        // The player ended its side, and everything it sent is in the stream.
        return End::ownEnded;
    }
    return End::letGo;
}

int CProxySession::wordFor(End end)
{
    return end == End::ownFailed || end == End::letGo ? TouMessage::ackCut : TouMessage::ackDisconnected;
}

bool CProxySession::isRunning(int state)
{
    return state == stateInit || state == stateConn || state == stateConnAcked || state == stateConnSuccess;
}

bool CProxySession::finish(End how, int state)
{
    // A write whose call failed is marked before any end is decided: an
    // orderly end never slips in between.
    CMutexGuard writeGuard(m_writeLock);
    CMutexGuard guard(m_stateLock);
    if (!isRunning(m_state) || m_end != End::running) {
        return false;
    }
    if (m_writeFailed && (how == End::peerEnded || how == End::peerCut || how == End::ownEnded)) {
        // Bytes for the connection were lost: whatever else ended the
        // session, its stream was cut.
        how = End::ownFailed;
    }
    m_end = how;
    m_state = state;
    return true;
}

CProxySession::End CProxySession::ending()
{
    CMutexGuard guard(m_stateLock);
    return m_end;
}

void CProxySession::closeConnection(End how)
{
    if (m_socket->getFd() < 0) {
        // Handed on to a successor session.
        return;
    }
    switch (how) {
    case End::peerEnded:
        if (!m_orderlyClose.empty()) {
            // The other end may still be sending: a plain close with its
            // bytes unread would reset the connection and drop the tail of
            // what was written to it.
            m_orderlyClose(m_socket);
            return;
        }
        m_socket->close();
        return;
    case End::ownEnded:
        if (m_playerSide) {
            // The answer went silent after the player's end: the tunnel's
            // own end of a session the player may still wait on.
            m_socket->abort();
            return;
        }
        // The port ended its stream and all of it crossed.
        m_socket->close();
        return;
    case End::letGo:
        if (m_playerSide) {
            // The tunnel's own cut: an orderly close would pass it off as
            // the end of the answer.
            m_socket->abort();
            return;
        }
        [[fallthrough]];
    case End::peerCut:
        if (!m_cutClose.empty()) {
            // What crossed the tunnel before the cut reaches the other end
            // ahead of the reset.
            m_cutClose(m_socket);
            return;
        }
        m_socket->abort();
        return;
    case End::running:
    case End::handedOn:
    case End::unconnected:
    case End::ownFailed:
        m_socket->abort();
        return;
    }
}

bool CProxySession::attachSocket(int fd)
{
    m_socket.reset(new Socket(fd, true));
    // From here on the player's stream may be cut, by us or by the process
    // ending: either must read as a reset.
    m_socket->setResetOnClose(true);
    m_socket->setOption(Socket::optionReceiveBuffer, kPlayerBufferSize);
    m_socket->setOption(Socket::optionSendBuffer, kPlayerBufferSize);
    m_socket->setConnected(true);
    m_playerSide = true;
    return true;
}

bool CProxySession::connect(const char* host, uint16_t port, int recvBuffer, int sendBuffer)
{
    KORVEL_NAT_LOG(logLevelTrace, "session connect <%s:%d>\n", host, int(port));
    {
        CMutexGuard guard(m_stateLock);
        m_startTime = now();
        m_state = stateConn;
    }
    const Korvel::NATTraver::Address target(host, port);
    if (m_socket->getFd() < 0 && m_socket->createSocket(target) != 0) {
        finish(End::unconnected, stateConnFail);
        return false;
    }
    // The port's stream may be cut from the start, by us or by the process
    // ending: either must read as a reset.
    m_socket->setResetOnClose(true);
    // Before the connect, so the window is sized from the first segment on.
    m_socket->setOption(Socket::optionReceiveBuffer, recvBuffer);
    m_socket->setOption(Socket::optionSendBuffer, sendBuffer);
    if (m_socket->connect(target, 0) != 0) {
        const int error = Socket::lastError();
        // 10035/10036: the connect goes on without us; anything else failed
        // at once (unreachable, refused destination).
        if (error != 10035 && error != 10036) {
            KORVEL_NAT_LOG(logLevelWarn, "session connect <%s:%d> failed[%d]\n", host, int(port), error);
            finish(End::unconnected, stateConnFail);
            return false;
        }
    }
    return true;
}

int CProxySession::detachSocket()
{
    return m_socket->detach();
}

int CProxySession::getState()
{
    CMutexGuard guard(m_stateLock);
    return m_state;
}

void CProxySession::setState(int state)
{
    CMutexGuard guard(m_stateLock);
    if (state == stateConnAcked || state == stateConnSuccess) {
        m_established = true;
    }
    m_state = state;
}

void CProxySession::setClock(const Clock& clock)
{
    m_clock = clock;
    CMutexGuard guard(m_stateLock);
    m_startTime = now();
}

int CProxySession::getSocketFd()
{
    return m_socket->getFd();
}

void CProxySession::heartbeat()
{
    const int state = getState();
    if (state == stateConnSuccess) {
        // A player's end of stream is a half-close or a close, and only a
        // write could tell them apart. Once the device has sent nothing for
        // a while, it is taken as a close, so the device's side ends too.
        // A player that pauses is not silence: the wait starts over while
        // anything waits for it.
        if (!m_inputEnded || !m_playerSide) {
            return;
        }
        const uint64_t time = now();
        if (holdsDataForPlayer()) {
            m_lastAnswerTime = time;
        } else if (time > m_lastAnswerTime + m_endedPlayerQuietMs) {
            KORVEL_NAT_LOG(logLevelTrace, "[%u] no answer after the player's end, session ends\n", m_id);
            // In order only when all the player sent went into the stream
            // (and, as finish sees to, no write to the player failed).
            finish(m_unsent.empty() ? End::ownEnded : End::ownFailed);
        }
        return;
    }
    if (state == stateConnAcked) {
        KORVEL_NAT_LOG(logLevelTrace, "session [%u] connect success.\r\n", m_id);
        CMutexGuard guard(m_stateLock);
        if (m_state == stateConnAcked) {
            m_state = stateConnSuccess;
        }
        return;
    }
    if (state != stateInit && state != stateConn) {
        // The connect limit is for a session that has not connected: one
        // that connected and ended tells its peer how it ended, and only
        // once, whatever its age.
        return;
    }
    if (now() > m_startTime + kConnectLimitMs) {
        KORVEL_NAT_LOG(logLevelWarn, "connect time out, session[%u], current state[%d]\n", m_id, state);
        if (finish(End::unconnected, stateConnTimeout)) {
            sendAck(TouMessage::ackDisconnected);
        }
        return;
    }
    if (state != stateConn) {
        return;
    }
    timeval noWait{0, 0};
    if (m_socket->select(Socket::selectWrite, &noWait) <= 0) {
        return;
    }
    // A refused connect is writable too: only a clear pending error is a
    // connection.
    const int error = m_socket->pendingError();
    if (error != 0) {
        KORVEL_NAT_LOG(logLevelWarn, "session [%u] connect failed[%d].\r\n", m_id, error);
        if (finish(End::unconnected, stateConnFail)) {
            sendAck(TouMessage::ackDisconnected);
        }
        return;
    }
    // Before the "CONN": from it on the peer may cut the session. The state
    // after it: the pump reads the port only then. A "CONN" the stream had no
    // room for waits in the channel, which holds the session's data behind
    // it: no data overtakes it either way.
    m_established = true;
    sendAck(TouMessage::ackConnected);
    m_socket->setConnected(true);
    {
        CMutexGuard guard(m_stateLock);
        if (m_state != stateConn) {
            // The peer's end came meanwhile.
            return;
        }
        m_state = stateConnSuccess;
    }
    KORVEL_NAT_LOG(logLevelTrace, "session [%u] connect success.\r\n", m_id);
}

int CProxySession::computeTake(int space, int mtu, int* messages)
{
    mtu = usableMtu(mtu);
    const unsigned c = unsigned(std::clamp(space, 0, kReadBufferSize));
    const unsigned unit = unsigned(mtu) + TouMessage::headerSize;
    const unsigned q = c / unit;
    const unsigned r = c % unit;
    int take = int(unsigned(mtu) * q);
    int count = int(q);
    if (r > TouMessage::headerSize) {
        take += int(r - TouMessage::headerSize);
        ++count;
    }
    if (messages) {
        *messages = count;
    }
    return take;
}

bool CProxySession::sendUnsent(bool& channelFull)
{
    int taken = 0;
    const int result = m_batchSend(m_unsent.data(), int(m_unsent.size()), &taken);
    if (result < 0) {
        KORVEL_NAT_LOG(logLevelWarn, "[%u] stream refused the session's data\n", m_id);
        finish(End::ownFailed);
        return false;
    }
    m_unsent.erase(m_unsent.begin(), m_unsent.begin() + std::clamp(taken, 0, int(m_unsent.size())));
    if (!m_unsent.empty()) {
        channelFull = true;
    }
    return true;
}

bool CProxySession::readTcp(bool& channelFull)
{
    if (getState() == stateDisconnect) {
        KORVEL_NAT_LOG(logLevelWarn, "session disconnect!\n");
        return false;
    }
    if (!m_unsent.empty() && (!sendUnsent(channelFull) || !m_unsent.empty())) {
        return getState() != stateDisconnect;
    }
    if (m_inputEnded) {
        // Nothing more to read.
        return true;
    }
    if (m_peerWord != peerWordNone) {
        // Nobody left to take it, but read and dropped all the same: the
        // other end may wait for room to send before it reads the rest. Its
        // end of stream ends the reading; a failure means nothing held can
        // be written any more.
        if (m_socket->discard(m_readBuffer.get(), kReadBufferSize, kReadBufferSize) < 0) {
            m_inputEnded = true;
            if (!m_socket->readEnded()) {
                finish(End::ownFailed);
                return false;
            }
        }
        return true;
    }
    bool first = true;
    for (;;) {
        int messages = 0;
        const int take = computeTake(m_space(), m_mtu, &messages);
        if (take < m_mtu / 2) {
            if (first) {
                channelFull = true;
            }
            return true;
        }
        first = false;
        const int n = m_socket->recv(m_readBuffer.get(), take, 0);
        if (n < 0 && !m_readEndHook.empty()) {
            m_readEndHook();
        }
        if (n < 0 && inputEndedInOrder()) {
            if (m_playerSide) {
                // A player that shut down its sending side still waits for
                // the answer; the session ends when the device's side does.
                // The device is not told: the messages have no half-close.
                KORVEL_NAT_LOG(logLevelTrace, "[%u] player ended its sending side\n", m_id);
                m_lastAnswerTime = now();
                return true;
            }
            // The device's port ended its stream: the session ends in order.
            KORVEL_NAT_LOG(logLevelTrace, "[%u] connection ended its stream\n", m_id);
            finish(End::ownEnded);
            return false;
        }
        if (n < 0) {
            // A failure, or the end of a connection that could not take
            // what was written to it (after a failed write the system may
            // report the reset as an end of stream): the stream was cut.
            KORVEL_NAT_LOG(logLevelWarn, "[%u] CProxySession::read recv < 0 !\n", m_id);
            finish(End::ownFailed);
            return false;
        }
        if (n == 0) {
            return true;
        }
        m_unsent.clear();
        for (int offset = 0; offset < n; offset += m_mtu) {
            const int chunk = std::min(m_mtu, n - offset);
            CPacket packet(size_t(chunk) + TouMessage::headerSize);
            if (!packet.valid()) {
                // Without memory the bytes cannot be kept: end the session
                // rather than leave a gap in its stream.
                KORVEL_NAT_LOG(logLevelError, "[%u] no memory for session data\n", m_id);
                m_unsent.clear();
                finish(End::ownFailed);
                return false;
            }
            TouMessage::buildHeader(packet.getBuffer(), packet.size(), touTypeData, size_t(chunk), m_id);
            std::copy_n(m_readBuffer.get() + offset, chunk, packet.getBuffer() + TouMessage::headerSize);
            m_unsent.push_back(packet);
        }
        const int built = int(m_unsent.size());
        if (!sendUnsent(channelFull)) {
            return false;
        }
        if (!m_unsent.empty()) {
            KORVEL_NAT_LOG(logLevelError, "not send complete, need send %d, actual send %d\r\n", built,
                           built - int(m_unsent.size()));
            return true;
        }
        if (n < take) {
            return true;
        }
    }
}

bool CProxySession::onData(const CPacket& packet, bool& consumed)
{
    const TouMessage message(packet);
    switch (message.type()) {
    case touTypeSyn:
        KORVEL_NAT_LOG(logLevelError, "error message! syn message deal must on p2pchannel!\n");
        return false;
    case touTypeAck:
        switch (message.getAckState()) {
        case TouMessage::ackSessionInvalid:
            if (!m_established) {
                // The answer to the SYN: the id is in use on the peer. A
                // client session takes it only while it waits for that
                // answer.
                CMutexGuard guard(m_stateLock);
                if (!m_playerSide || m_state == stateInit) {
                    m_state = stateConnRepeatId;
                }
                return true;
            }
            // No peer answers a SYN after its "CONN": this is how a peer of
            // the round before "RSET" told its cut.
            [[fallthrough]];
        case TouMessage::ackCut:
            KORVEL_NAT_LOG(logLevelWarn, "[%u] peer cut the session\n", m_id);
            return endOnPeersWord(peerWordCut);
        case TouMessage::ackConnected: {
            // Only a session that waits for its answer takes it: a late
            // "CONN" must not bring back one that has ended.
            CMutexGuard guard(m_stateLock);
            if (m_state == stateInit) {
                m_established = true;
                m_state = stateConnAcked;
            }
            return true;
        }
        default:
            KORVEL_NAT_LOG(logLevelWarn, "recv dissconn tou message![%d]\n", getSocketFd());
            return endOnPeersWord(peerWordEnd);
        }
    default:
        break;
    }
    if (!isRunning(getState()) || m_writeFailed) {
        // Nobody will ever read it: drop it, so data behind it for the other
        // sessions of the channel is not held up.
        dropHeld();
        return false;
    }
    if (m_writeBlocked) {
        flushPending();
        if (m_writeBlocked) {
            consumed = false;
            return false;
        }
    }
    const unsigned char* payload = TouMessage(packet).payload();
    const int offset = payload ? int(payload - packet.getBuffer()) : int(packet.size());
    if (offset >= int(packet.size())) {
        return false;
    }
    m_lastAnswerTime = now();
    m_held.push_back(HeldMessage{packet, offset});
    m_heldBytes += packet.size() - size_t(offset);
    if (m_heldBytes >= kMaxBatchBytes) {
        flushPending();
    }
    return false;
}

bool CProxySession::endOnPeersWord(PeerWord word)
{
    // A cut stays a cut: a "DISC" behind it (a peer of the round before
    // "RSET" sent both) does not make it an orderly end.
    int seen = m_peerWord.load();
    while (seen < word && !m_peerWord.compare_exchange_weak(seen, word)) {
    }
    // What the peer sent before it ended is still written: the session ends
    // once the hold is empty.
    flushPending();
    if (m_held.empty()) {
        endIfPeerEnded();
    }
    return false;
}

void CProxySession::dropHeld()
{
    m_held.clear();
    m_heldBytes = 0;
    m_writeBlocked = false;
}

void CProxySession::flushPending()
{
    if (m_held.empty()) {
        m_writeBlocked = false;
        endIfPeerEnded();
        return;
    }
    if (!isRunning(getState())) {
        KORVEL_NAT_LOG(logLevelWarn, "socket has closed!\n");
        dropHeld();
        return;
    }
    while (!m_held.empty()) {
        // One call for as many held messages as one gather write takes.
        Korvel::NATTraver::SocketIoVec entries[Socket::kMaxIoVec];
        int count = 0;
        int total = 0;
        for (const HeldMessage& held : m_held) {
            if (count == Socket::kMaxIoVec) {
                break;
            }
            entries[count].data = reinterpret_cast<const char*>(held.packet.getBuffer()) + held.offset;
            entries[count].len = int(held.packet.size()) - held.offset;
            total += entries[count].len;
            ++count;
        }
        int written;
        {
            // The call and the mark of its failure are one step for the
            // pump's read: the reset this call took is an end of stream to
            // any read after it.
            CMutexGuard guard(m_writeLock);
            written = m_socket->sendv(entries, count, 0);
            if (written == -1) {
                writeFailed();
            }
        }
        if (written == -1) {
            KORVEL_NAT_LOG(logLevelWarn, "send message fail![%d]\n", getSocketFd());
            return;
        }
        if (written > 0) {
            m_lastAnswerTime = now();
        }
        const bool whole = written >= total;
        while (written > 0) {
            HeldMessage& front = m_held.front();
            const int left = int(front.packet.size()) - front.offset;
            if (written < left) {
                front.offset += written;
                m_heldBytes -= size_t(written);
                break;
            }
            written -= left;
            m_heldBytes -= size_t(left);
            m_held.pop_front();
        }
        if (!whole) {
            m_writeBlocked = true;
            return;
        }
    }
    m_writeBlocked = false;
    endIfPeerEnded();
}

bool CProxySession::inputEndedInOrder()
{
    // Waits for a write under way to mark its failure: a read that meets
    // the end right after a failed call may see a plain end of stream where
    // the connection was reset. With the failed write's test of the input's
    // end under one hold: of a read's end and a failed write that meet, the
    // second always sees the first, so the session can never be left
    // waiting with both.
    CMutexGuard writeGuard(m_writeLock);
    CMutexGuard guard(m_stateLock);
    m_inputEnded = true;
    return m_socket->readEnded() && !m_writeFailed;
}

void CProxySession::writeFailed()
{
    bool ends;
    {
        CMutexGuard guard(m_stateLock);
        m_writeFailed = true;
        ends = m_inputEnded || m_peerWord != peerWordNone;
    }
    dropHeld();
    if (ends) {
        // Nothing more to read from it, or nobody to send it to.
        KORVEL_NAT_LOG(logLevelWarn, "CProxySession::sendNode sessionDisconnect !\n");
        finish(End::ownFailed);
    }
    // Otherwise the pump goes on reading: what the other end sent before its
    // reset (an answer to a refused upload) still crosses, then the read
    // fails and the session ends as cut.
}

void CProxySession::endIfPeerEnded()
{
    const int word = m_peerWord.load();
    if (word == peerWordNone) {
        return;
    }
    // The peer's word ends only a session that has not ended otherwise (a
    // time limit, a failed write): that one keeps its end. One that never had
    // the peer's "CONN" (the device could not connect to its port, or gave
    // up waiting) reaches the player as a reset, the nearest an accepted
    // connection gets to a refused one.
    if (m_playerSide && !m_established) {
        finish(End::unconnected);
        return;
    }
    finish(word == peerWordCut ? End::peerCut : End::peerEnded);
}

bool CProxySession::holdsDataForPlayer()
{
    return m_heldBytes > 0 || m_socket->unacknowledgedBytes() > 0;
}

bool CProxySession::sendAck(int ackState)
{
    const CPacket packet = TouMessage::createAckPacket(m_id, ackState);
    return packet.valid() && m_send(packet) > 0;
}

void CProxySession::setsockopt(int option, uint16_t value)
{
    switch (option) {
    case 5:
        m_socket->setOption(Socket::optionReceiveBuffer, value);
        break;
    case 8:
        m_socket->setOption(Socket::optionSendBuffer, value);
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "Invalid option[%u].\r\n", unsigned(option));
        break;
    }
}

} // namespace Korvel::Tou
