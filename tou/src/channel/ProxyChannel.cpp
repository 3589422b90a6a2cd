#include "korvel/tou/channel/ProxyChannel.h"

#include <algorithm>
#include <cstring>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/ProxySingleThreadPool.h"
#include "korvel/tou/channel/TouMessage.h"
#include "korvel/tou/ptcp/PhonyTcp.h"

namespace Korvel::Tou {

using Korvel::Infra::CMutexGuard;
using Korvel::Infra::CReadGuard;
using Korvel::Infra::CWriteGuard;
using Korvel::Memory::CPacket;
using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;

namespace {

CProxySingleThreadPool* pumpPool()
{
    return CProxySingleThreadPool::getInstance(1);
}

} // namespace

CProxyChannel::CProxyChannel()
    : m_state(stateInit), m_switchState(0), m_creationTime(Korvel::Infra::monotonicMilliseconds()),
      m_keepAliveCount(0), m_lastServedId(0), m_receivingStreamId(0), m_recvBlocked(false), m_closing(false),
      m_taskRegistered(false), m_endedPlayerQuietMs(CProxySession::kEndedPlayerQuietMs),
      m_sessionClock(&Korvel::Infra::monotonicMilliseconds), m_pendingAckTotal(0)
{
    addTask();
}

CProxyChannel::~CProxyChannel()
{
    KORVEL_NAT_LOG(logLevelTrace, "~~CProxyChannel [%p]\r\n", static_cast<void*>(this));
    beginTeardown();
    {
        // Each session tells its peer how it ended while the stream is still
        // there.
        CMutexGuard guard(m_sessionLock);
        m_sessions.clear();
    }
    StreamPtr stream;
    {
        CWriteGuard guard(m_streamLock);
        stream = m_stream;
        m_stream.reset();
    }
    if (stream) {
        CPtcpChannelMng::destroyChannel(stream);
    }
    // The last reference goes here, with no lock held.
    stream.reset();
    // The connections still lingering end with m_lingering, after this.
}

int CProxyChannel::takeConnection(CProxySession& session)
{
    CMutexGuard guard(m_recvLock);
    return session.detachSocket();
}

void CProxyChannel::beginTeardown()
{
    {
        CReadGuard guard(m_streamLock);
        if (m_stream) {
            m_stream->setReadableHandler(CPtcpChannel::ReadableHandler());
        }
    }
    {
        // A readable call already under way finishes before this returns;
        // any later one sees m_closing and leaves.
        CMutexGuard guard(m_recvLock);
        m_closing = true;
    }
    removeTask();
}

int CProxyChannel::getState()
{
    CMutexGuard guard(m_stateLock);
    return m_state;
}

void CProxyChannel::setState(int state)
{
    CMutexGuard guard(m_stateLock);
    if (m_state != stateDisconnect) {
        m_state = state;
    }
}

int CProxyChannel::getSwitchState()
{
    CMutexGuard guard(m_switchLock);
    return m_switchState;
}

void CProxyChannel::setSwitchState(int state)
{
    CMutexGuard guard(m_switchLock);
    m_switchState = state;
}

void CProxyChannel::transferState()
{
    if (getState() == stateDisconnect) {
        return;
    }
    int streamState;
    {
        CReadGuard guard(m_streamLock);
        if (!m_stream) {
            return;
        }
        streamState = m_stream->getState();
    }
    switch (streamState) {
    case CPtcpChannel::stateInit:
    case CPtcpChannel::stateConnStart:
        setState(stateInit);
        break;
    case CPtcpChannel::stateConnSuccess:
        setState(stateConnSuccess);
        break;
    case CPtcpChannel::stateConnFail:
    case CPtcpChannel::stateDisconnect:
        setState(stateDisconnect);
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "error state[%d]\r\n", streamState);
        break;
    }
}

int CProxyChannel::sendData(const CPacket& packet)
{
    if (queueAck(packet, false)) {
        return 0;
    }
    const int result = sendToStream(packet);
    if (result <= 0) {
        queueAck(packet, true);
    }
    return result;
}

int CProxyChannel::sendToStream(const CPacket& packet)
{
    CReadGuard guard(m_streamLock);
    if (!m_stream) {
        KORVEL_NAT_LOG(logLevelWarn, "ptcp channel has closed!\n");
        return 0;
    }
    const int result = m_stream->send(packet);
    if (result == -1) {
        KORVEL_NAT_LOG(logLevelError, "send ret == -1, error!!!!\n");
    }
    return result;
}

bool CProxyChannel::queueAck(const CPacket& packet, bool refused)
{
    // A lost end word would leave the peer's session (and its connection)
    // open until the whole channel ends, or let a cut read as an orderly end
    // there; a lost "CONN" would make the peer's session reset its player at
    // its connect limit while this side's connection carries on, to end in
    // order. A lost "SINV" only makes the peer's session wait for its limit.
    const TouMessage message(packet);
    if (message.type() != touTypeAck || !TouMessage::checkTouPacket(packet)) {
        return false;
    }
    const int ackState = message.getAckState();
    const uint32_t id = message.sessionId();
    CMutexGuard guard(m_pendingAckLock);
    // Sent only when nothing of its session waits before it.
    if (!refused && !ackWaitsForLocked(id)) {
        return false;
    }
    // "CONN" and end words are never dropped: there is at most one of each
    // for each session the channel had. Answers to SYNs come from the peer's
    // asking, so they are bounded.
    if (ackState != TouMessage::ackSessionInvalid || m_pendingAcks.size() < kMaxPendingAcks) {
        m_pendingAcks.push_back(PendingAck{id, ackState});
        m_pendingAckTotal = m_pendingAcks.size();
    }
    return true;
}

bool CProxyChannel::ackWaitsForLocked(uint32_t sessionId) const
{
    return std::any_of(m_pendingAcks.begin(), m_pendingAcks.end(),
                       [sessionId](const PendingAck& pending) { return pending.sessionId == sessionId; });
}

bool CProxyChannel::dataWaitsBehindAck(uint32_t sessionId)
{
    // The usual case, nothing waiting, costs one load. A session's "CONN" is
    // queued under the session lock the pump holds while it sends the
    // session's data, so the load never misses it.
    if (m_pendingAckTotal.load() == 0) {
        return false;
    }
    {
        CMutexGuard guard(m_pendingAckLock);
        if (!ackWaitsForLocked(sessionId)) {
            return false;
        }
    }
    // The words ahead may fit by now; the heartbeat's next retry is up to a
    // tick away. A retry of the heartbeat under way sends them anyway.
    if (m_retryLock.tryEnter()) {
        sendPendingAcks();
        m_retryLock.leave();
    }
    CMutexGuard guard(m_pendingAckLock);
    return ackWaitsForLocked(sessionId);
}

void CProxyChannel::retryPendingAcks()
{
    CMutexGuard guard(m_retryLock);
    sendPendingAcks();
}

void CProxyChannel::sendPendingAcks()
{
    if (getState() != stateConnSuccess) {
        return;
    }
    for (;;) {
        // The head stays in the list until the stream took it, so a word of
        // its session sent meanwhile still waits behind it.
        PendingAck head;
        {
            CMutexGuard guard(m_pendingAckLock);
            if (m_pendingAcks.empty()) {
                break;
            }
            head = m_pendingAcks.front();
        }
        if (sendToStream(TouMessage::createAckPacket(head.sessionId, head.ackState)) <= 0) {
            break;
        }
        CMutexGuard guard(m_pendingAckLock);
        m_pendingAcks.pop_front();
        m_pendingAckTotal = m_pendingAcks.size();
    }
}

size_t CProxyChannel::pendingAckCount()
{
    CMutexGuard guard(m_pendingAckLock);
    return m_pendingAcks.size();
}

int CProxyChannel::writev(const CPacket* packets, int count, int* taken)
{
    *taken = 0;
    if (getState() != stateConnSuccess) {
        return 0;
    }
    // The packets of one call are one session's. Its data never overtakes a
    // word of it that waits for room, a "CONN" above all: the peer takes
    // data before the "CONN" it waits for, and would later end at its
    // connect limit a session whose player already had bytes. Nothing taken
    // is "would block": the session keeps the data and offers it again.
    if (count > 0 && dataWaitsBehindAck(TouMessage(packets[0]).sessionId())) {
        return 0;
    }
    CReadGuard guard(m_streamLock);
    if (!m_stream) {
        KORVEL_NAT_LOG(logLevelWarn, "ptcp channel has closed!\n");
        return 0;
    }
    const int result = m_stream->writev(packets, count, taken);
    if (result == -1) {
        KORVEL_NAT_LOG(logLevelError, "send ret == -1, error!!!!\n");
        *taken = 0;
        return -1;
    }
    // A full stream is "would block"; any other refusal (a message too large,
    // a stream that has ended) never goes away by waiting.
    if (*taken < count && m_stream->getError() != kPtcpWouldBlock) {
        KORVEL_NAT_LOG(logLevelError, "stream refused data, error[%d]\r\n", m_stream->getError());
        return -1;
    }
    return result;
}

int CProxyChannel::getWritableSize()
{
    CReadGuard guard(m_streamLock);
    if (!m_stream) {
        return 0;
    }
    const int space = m_stream->getSendSpace() - kControlReserve;
    return space > 0 ? space : 0;
}

namespace {

bool sentOrLogged(int result)
{
    if (result > 0) {
        return true;
    }
    KORVEL_NAT_LOG(logLevelError, "call sendData failed.\r\n");
    return false;
}

} // namespace

bool CProxyChannel::sendKeepAlive()
{
    return sentOrLogged(sendData(TouMessage::createKeepAlivePacket()));
}

bool CProxyChannel::sendPause()
{
    return sentOrLogged(sendData(TouMessage::createPausePacket()));
}

bool CProxyChannel::sendPauseAck(uint32_t channelId)
{
    return sentOrLogged(sendData(TouMessage::createPauseAckPacket(channelId)));
}

bool CProxyChannel::sendResume(uint32_t channelId)
{
    return sentOrLogged(sendData(TouMessage::createResumePacket(channelId)));
}

bool CProxyChannel::sendResumeAck(uint32_t channelId)
{
    return sentOrLogged(sendData(TouMessage::createResumeAckPacket(channelId)));
}

bool CProxyChannel::sendResumeSuccess()
{
    return sentOrLogged(sendData(TouMessage::createResumeSuccessPacket()));
}

bool CProxyChannel::sendSyn(uint32_t sessionId, const char* host, uint16_t port)
{
    KORVEL_NAT_LOG(logLevelTrace, "connect remote [%s:%u] sessoin[%u].\r\n", host, unsigned(port), sessionId);
    return sentOrLogged(sendData(TouMessage::createSynPacket(sessionId, host, port)));
}

bool CProxyChannel::sendAck(uint32_t sessionId, int ackState)
{
    return sentOrLogged(sendData(TouMessage::createAckPacket(sessionId, ackState)));
}

CProxyChannel::SessionPtr CProxyChannel::createSession(uint32_t sessionId, const std::string& host,
                                                       uint16_t port, int mtu)
{
    SessionPtr session(
        new CProxySession(sessionId, CProxySession::SendFunction(&CProxyChannel::sendData, this),
                          CProxySession::SpaceFunction(&CProxyChannel::getWritableSize, this),
                          CProxySession::BatchSendFunction(&CProxyChannel::writev, this), host, port, mtu));
    session->setClock(m_sessionClock);
    session->setEndedPlayerQuietLimit(m_endedPlayerQuietMs);
    session->setOrderlyClose(CProxySession::CloseFunction(&CProxyChannel::lingerConnection, this));
    session->setCutClose(CProxySession::CloseFunction(&CProxyChannel::cutConnection, this));
    return session;
}

void CProxyChannel::lingerConnection(const CProxySession::SocketPtr& socket)
{
    m_lingering.adopt(socket, Korvel::Infra::monotonicMilliseconds());
}

void CProxyChannel::cutConnection(const CProxySession::SocketPtr& socket)
{
    m_lingering.adoptCut(socket, Korvel::Infra::monotonicMilliseconds());
}

bool CProxyChannel::queryRate(PtcpChannelRate& rate)
{
    std::memset(&rate, 0, sizeof rate);
    CReadGuard guard(m_streamLock);
    if (!m_stream) {
        return false;
    }
    m_stream->getStatistics(rate);
    return true;
}

bool CProxyChannel::getRemoteInfo(PtcpRemoteInfo& info)
{
    std::memset(&info, 0, sizeof info);
    CReadGuard guard(m_streamLock);
    if (!m_stream) {
        return false;
    }
    m_stream->getRemoteInfo(info);
    return true;
}

int CProxyChannel::getLocalPort()
{
    CReadGuard guard(m_streamLock);
    return m_stream ? m_stream->getLocalPort() : 0;
}

uint32_t CProxyChannel::getPtcpChannelId()
{
    CReadGuard guard(m_streamLock);
    return m_stream ? m_stream->getChannelId() : 0;
}

void CProxyChannel::addTask()
{
    if (!m_taskRegistered.exchange(true)) {
        pumpPool()->addTask(ProxyTask(&CProxyChannel::scheduleSessions, this));
    }
}

void CProxyChannel::removeTask()
{
    // Waits while a pass of the pump thread runs.
    if (m_taskRegistered.exchange(false)) {
        pumpPool()->removeTask(ProxyTask(&CProxyChannel::scheduleSessions, this));
    }
}

bool CProxyChannel::scheduleSessions()
{
    CMutexGuard guard(m_sessionLock);
    if (m_sessions.empty()) {
        return true;
    }
    auto start = m_sessions.find(m_lastServedId);
    if (start == m_sessions.end()) {
        start = m_sessions.begin();
    }
    auto it = start;
    do {
        CProxySession& session = *it->second;
        if (session.getState() == CProxySession::stateConnSuccess) {
            bool full = false;
            session.readTcp(full);
            if (full) {
                m_lastServedId = it->first;
                return true;
            }
        }
        if (++it == m_sessions.end()) {
            it = m_sessions.begin();
        }
    } while (it != start);
    return true;
}

int CProxyChannel::sessionCount()
{
    CMutexGuard guard(m_sessionLock);
    return int(m_sessions.size());
}

std::vector<uint32_t> CProxyChannel::sessionIds()
{
    std::vector<uint32_t> ids;
    CMutexGuard guard(m_sessionLock);
    for (const auto& entry : m_sessions) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool CProxyChannel::checkTouPacket(const CPacket& packet)
{
    return TouMessage::checkTouPacket(packet);
}

bool CProxyChannel::isSessionData(const CPacket& packet)
{
    return TouMessage::isSessionData(packet);
}

void CProxyChannel::onTouPacket(const CPacket& packet, bool& consumed)
{
    if (!checkTouPacket(packet)) {
        return;
    }
    const TouMessage message(packet);
    switch (message.type()) {
    case touTypeData:
    case touTypeAck:
        deliverToSession(packet, consumed);
        break;
    case touTypeKeepAlive:
    case touTypeDataExt:
        break;
    case touTypeDisconnect:
        setState(stateDisconnect);
        break;
    default:
        onControlMessage(message);
        break;
    }
}

void CProxyChannel::deliverToSession(const CPacket& packet, bool& consumed)
{
    SessionPtr session;
    {
        CMutexGuard guard(m_sessionLock);
        auto it = m_sessions.find(TouMessage(packet).sessionId());
        if (it != m_sessions.end()) {
            session = it->second;
        }
    }
    if (session) {
        session->onData(packet, consumed);
    }
}

void CProxyChannel::sweepSessions(SessionList& repeated)
{
    SessionList ended;
    CMutexGuard guard(m_sessionLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        CProxySession& session = *it->second;
        session.heartbeat();
        switch (session.getState()) {
        case CProxySession::stateConnRepeatId:
            KORVEL_NAT_LOG(logLevelWarn, "repeat session id[%u], recreate session!\n", it->first);
            repeated.push_back(it->second);
            break;
        case CProxySession::stateConnFail:
            KORVEL_NAT_LOG(logLevelTrace, "session[%u] connect failed!\n", it->first);
            break;
        case CProxySession::stateConnTimeout:
            KORVEL_NAT_LOG(logLevelTrace, "session[%u] connect timeout!\n", it->first);
            break;
        case CProxySession::stateDisconnect:
            KORVEL_NAT_LOG(logLevelTrace, "session[%u] connect disconnected!\n", it->first);
            break;
        default:
            ++it;
            continue;
        }
        ended.push_back(it->second);
        it = m_sessions.erase(it);
    }
    // The ended sessions go with the guard released first (declared before
    // it): each sends its end and closes its connection outside the lock.
}

void CProxyChannel::releaseDisconnectedSessions()
{
    SessionList ended;
    CMutexGuard guard(m_sessionLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->getState() == CProxySession::stateDisconnect) {
            // Its destructor tells the peer how it ended, once: a "DISC"
            // here would reach the peer ahead of a cut's "RSET".
            ended.push_back(it->second);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

CPtcpChannel* CProxyChannel::streamFor(uint32_t /*streamId*/)
{
    return m_stream ? m_stream.get() : nullptr;
}

void CProxyChannel::receiveMessages(uint32_t streamId)
{
    CMutexGuard recvGuard(m_recvLock);
    if (m_closing) {
        return;
    }
    flushSessions();
    m_recvBlocked = false;
    takeMessages(streamId);
    // What the pass gathered goes out in one write per session.
    flushSessions();
}

void CProxyChannel::flushSessions()
{
    CMutexGuard guard(m_sessionLock);
    for (auto& entry : m_sessions) {
        if (!entry.second->isSendIdle()) {
            entry.second->flushPending();
        }
    }
}

void CProxyChannel::takeMessages(uint32_t streamId)
{
    for (;;) {
        CPacket packet;
        bool data;
        {
            CReadGuard guard(m_streamLock);
            CPtcpChannel* stream = streamFor(streamId);
            if (!stream) {
                return;
            }
            const int result = stream->recv(packet);
            if (result < 0) {
                return;
            }
            if (result == 0) {
                // Only the channel's own stream ends it; a switch stream that
                // closes is dropped by the heartbeat.
                if (stream == m_stream.get()) {
                    setState(stateDisconnect);
                }
                return;
            }
            data = isSessionData(packet);
            if (!data) {
                stream->pop();
            }
        }
        bool consumed = true;
        m_receivingStreamId = streamId;
        onTouPacket(packet, consumed);
        if (!data) {
            continue;
        }
        if (!consumed) {
            // It stays at the head; the stream's window closes behind it.
            m_recvBlocked = true;
            return;
        }
        CReadGuard guard(m_streamLock);
        CPtcpChannel* stream = streamFor(streamId);
        if (!stream) {
            return;
        }
        stream->pop();
    }
}

void CProxyChannel::deliverPending()
{
    // Never waits for the receive lock: the reactor holds it while a device
    // channel hands a resume to the server's switch handler, which waits for
    // the lock the server runs this heartbeat under. A receive under way does
    // this work anyway; the next heartbeat looks again.
    if (!m_recvLock.tryEnter()) {
        return;
    }
    bool pending = m_recvBlocked;
    if (!pending) {
        CMutexGuard guard(m_sessionLock);
        for (auto& entry : m_sessions) {
            if (!entry.second->isSendIdle()) {
                pending = true;
                break;
            }
        }
    }
    if (pending) {
        // The lock is recursive: the receive path takes it again.
        receiveMessages(getPtcpChannelId());
    }
    m_recvLock.leave();
}

} // namespace Korvel::Tou
