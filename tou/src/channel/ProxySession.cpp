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
    : m_id(id), m_socket(new Socket(false)), m_startTime(monotonicMilliseconds()), m_state(stateInit),
      m_send(send), m_space(space), m_batchSend(batchSend), m_readBuffer(new char[kReadBufferSize]),
      m_targetHost(targetHost), m_targetPort(targetPort), m_mtu(usableMtu(mtu)), m_heldBytes(0),
      m_writeBlocked(false), m_playerSide(false), m_inputEnded(false), m_peerEnded(false),
      m_lastAnswerTime(0), m_endedPlayerQuietMs(kEndedPlayerQuietMs), m_endedByPeer(false),
      m_established(false), m_peerCut(false), m_cutByPeer(false), m_connectionFailed(false),
      m_recreateCount(0)
{
    KORVEL_NAT_LOG(logLevelTrace, "CProxySession MTU :%d\n", m_mtu);
}

CProxySession::~CProxySession()
{
    if (!endedInOrder()) {
        sendAck(TouMessage::ackSessionInvalid);
    }
    sendAck(TouMessage::ackDisconnected);
    KORVEL_NAT_LOG(logLevelTrace, "[%p][%u]CProxySession::~CProxySession state:[%s]()\n",
                   static_cast<void*>(this), m_id, getSessionStateName(getState()).c_str());
    closeConnection();
}

bool CProxySession::endedInOrder() const
{
    // A session the peer never had, or one the peer ended, or one whose
    // connection went to a successor: nothing to cut.
    if (!m_established || m_endedByPeer || m_cutByPeer || m_socket->getFd() < 0) {
        return true;
    }
    if (m_playerSide) {
        // The player ended its side, and everything it sent is in the stream.
        return m_inputEnded && m_unsent.empty();
    }
    // The device's port ended its stream.
    return m_inputEnded && !m_connectionFailed;
}

void CProxySession::closeConnection()
{
    if (m_socket->getFd() < 0) {
        // Handed on to a successor session.
        return;
    }
    if (m_endedByPeer) {
        if (!m_orderlyClose.empty()) {
            // The other end may still be sending: a plain close with its
            // bytes unread would reset the connection and drop the tail of
            // what was written to it.
            m_orderlyClose(m_socket);
        }
        // Otherwise the socket wrapper closes it.
        return;
    }
    const bool cutAfterData =
        m_cutByPeer || (!m_playerSide && m_established && !m_inputEnded && !m_connectionFailed);
    if (cutAfterData && !m_cutClose.empty()) {
        // What crossed the tunnel before the cut reaches the other end ahead
        // of the reset.
        m_cutClose(m_socket);
        return;
    }
    if (m_playerSide || cutAfterData || m_connectionFailed) {
        // Any other end of a player's connection is the tunnel's own cut: an
        // orderly close would pass it off as the end of the answer.
        m_socket->abort();
    }
    // A device's connection that ended in order, or never connected, closes
    // with the socket wrapper.
}

bool CProxySession::attachSocket(int fd)
{
    m_socket.reset(new Socket(fd, true));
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
        m_startTime = monotonicMilliseconds();
        m_state = stateConn;
    }
    const Korvel::NATTraver::Address target(host, port);
    if (m_socket->getFd() < 0 && m_socket->createSocket(target) != 0) {
        setState(stateConnFail);
        return false;
    }
    // Before the connect, so the window is sized from the first segment on.
    m_socket->setOption(Socket::optionReceiveBuffer, recvBuffer);
    m_socket->setOption(Socket::optionSendBuffer, sendBuffer);
    if (m_socket->connect(target, 0) != 0) {
        const int error = Socket::lastError();
        // 10035/10036: the connect goes on without us; anything else failed
        // at once (unreachable, refused destination).
        if (error != 10035 && error != 10036) {
            KORVEL_NAT_LOG(logLevelWarn, "session connect <%s:%d> failed[%d]\n", host, int(port), error);
            setState(stateConnFail);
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
        if (!m_inputEnded) {
            return;
        }
        const uint64_t now = monotonicMilliseconds();
        if (holdsDataForPlayer()) {
            m_lastAnswerTime = now;
        } else if (now > m_lastAnswerTime + m_endedPlayerQuietMs) {
            KORVEL_NAT_LOG(logLevelTrace, "[%u] no answer after the player's end, session ends\n", m_id);
            setState(stateDisconnect);
        }
        return;
    }
    if (state == stateConnAcked) {
        KORVEL_NAT_LOG(logLevelTrace, "session [%u] connect success.\r\n", m_id);
        setState(stateConnSuccess);
        return;
    }
    if (monotonicMilliseconds() > m_startTime + kConnectLimitMs) {
        KORVEL_NAT_LOG(logLevelWarn, "connect time out, session[%u], current state[%d]\n", m_id, state);
        sendAck(TouMessage::ackDisconnected);
        setState(stateConnTimeout);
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
        sendAck(TouMessage::ackDisconnected);
        setState(stateConnFail);
        return;
    }
    // Before the "CONN": from it on the peer may cut the session.
    m_established = true;
    sendAck(TouMessage::ackConnected);
    m_socket->setConnected(true);
    setState(stateConnSuccess);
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
        setState(stateDisconnect);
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
    if (m_peerEnded) {
        // Nobody left to take it, but read and dropped all the same: the
        // other end may wait for room to send before it reads the rest. Its
        // end of stream, or a failure the next write sees, ends the reading.
        if (m_socket->discard(m_readBuffer.get(), kReadBufferSize, kReadBufferSize) < 0) {
            m_inputEnded = true;
            m_connectionFailed = !m_socket->readEnded();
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
        if (n < 0 && m_playerSide && m_socket->readEnded()) {
            // A player that shut down its sending side still waits for the
            // answer; the session ends when the device's side does. The
            // device is not told: the messages have no half-close.
            KORVEL_NAT_LOG(logLevelTrace, "[%u] player ended its sending side\n", m_id);
            m_lastAnswerTime = monotonicMilliseconds();
            m_inputEnded = true;
            return true;
        }
        if (n < 0 && m_socket->readEnded()) {
            // The device's port ended its stream: the session ends in order.
            KORVEL_NAT_LOG(logLevelTrace, "[%u] connection ended its stream\n", m_id);
            m_inputEnded = true;
            setState(stateDisconnect);
            return false;
        }
        if (n < 0) {
            KORVEL_NAT_LOG(logLevelWarn, "[%u] CProxySession::read recv < 0 !\n", m_id);
            m_connectionFailed = true;
            setState(stateDisconnect);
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
                setState(stateDisconnect);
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
                // Before "CONN" it is the answer to the SYN: the id is in use
                // on the peer. A client session takes it only while it
                // waits for that answer.
                CMutexGuard guard(m_stateLock);
                if (!m_playerSide || m_state == stateInit) {
                    m_state = stateConnRepeatId;
                }
                return true;
            }
            // After it, the peer's session was cut: what it sent before is
            // still written, and the end that follows is not orderly.
            KORVEL_NAT_LOG(logLevelWarn, "[%u] peer cut the session\n", m_id);
            m_peerCut = true;
            return endOnPeersWord();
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
            return endOnPeersWord();
        }
    default:
        break;
    }
    const int state = getState();
    if (state == stateDisconnect || state == stateConnTimeout) {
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
    m_lastAnswerTime = monotonicMilliseconds();
    m_held.push_back(HeldMessage{packet, offset});
    m_heldBytes += packet.size() - size_t(offset);
    if (m_heldBytes >= kMaxBatchBytes) {
        flushPending();
    }
    return false;
}

bool CProxySession::endOnPeersWord()
{
    // What the peer sent before it ended is still written: the session ends
    // once the hold is empty.
    m_peerEnded = true;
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
    const int state = getState();
    if (state == stateDisconnect || state == stateConnTimeout) {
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
        int written = m_socket->sendv(entries, count, 0);
        if (written == -1) {
            if (getState() != stateDisconnect) {
                KORVEL_NAT_LOG(logLevelWarn, "send message fail![%d]\n", getSocketFd());
            }
            KORVEL_NAT_LOG(logLevelWarn, "CProxySession::sendNode sessionDisconnect !\n");
            m_connectionFailed = true;
            setState(stateDisconnect);
            dropHeld();
            return;
        }
        if (written > 0) {
            m_lastAnswerTime = monotonicMilliseconds();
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

void CProxySession::endIfPeerEnded()
{
    if (!m_peerEnded) {
        return;
    }
    CMutexGuard guard(m_stateLock);
    // The peer's word ends only a session that has not ended otherwise (a
    // time limit, a failed write): that one was cut. A "DISC" behind the
    // peer's cut does not make the cut an orderly end.
    switch (m_state) {
    case stateInit:
    case stateConn:
    case stateConnAcked:
    case stateConnSuccess:
        if (m_peerCut) {
            m_cutByPeer = true;
        } else {
            m_endedByPeer = true;
        }
        break;
    default:
        break;
    }
    m_state = stateDisconnect;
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
