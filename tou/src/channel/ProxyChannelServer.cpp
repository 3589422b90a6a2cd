#include "korvel/tou/channel/ProxyChannelServer.h"

#include <arpa/inet.h>
#include <cstring>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/TouMessage.h"

namespace Korvel::Tou {

using Korvel::Infra::CMutexGuard;
using Korvel::Infra::CReadGuard;
using Korvel::Infra::CWriteGuard;
using Korvel::Infra::monotonicMilliseconds;
using Korvel::Memory::CPacket;
using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;

CProxyChannelServer::CProxyChannelServer(const std::string& deviceId, const SocketPtr& socket,
                                         const Korvel::NATTraver::ConnectionInfo& addresses, int mediaType,
                                         const Korvel::Memory::TSharedPtr<CProxyServerConfig>& options,
                                         int linkType, const SwitchHandler& switchHandler)
    : m_mediaType(mediaType), m_switchHandler(switchHandler), m_switchChannelId(0), m_options(options)
{
    StreamPtr stream =
        CPtcpChannelMng::create(m_options->getConfig(CProxyServerConfig::optionPtcpThreadNum),
                                m_options->getConfig(CProxyServerConfig::optionPtcpSendBuffer),
                                m_options->getConfig(CProxyServerConfig::optionPtcpRecvBuffer),
                                CPtcpChannel::ReadableHandler(&CProxyChannelServer::onPtcpData, this),
                                addresses, socket, deviceId, linkType);
    {
        CWriteGuard guard(m_streamLock);
        m_stream = stream;
    }
    stream->listen();
    m_creationTime = monotonicMilliseconds();
}

CProxyChannelServer::~CProxyChannelServer()
{
    KORVEL_NAT_LOG(logLevelTrace, "~~CProxyChannelServer [%p]\r\n", static_cast<void*>(this));
    beginTeardown();
}

void CProxyChannelServer::heartbeat()
{
    const uint64_t now = monotonicMilliseconds();
    {
        CReadGuard guard(m_streamLock);
        if (m_stream) {
            m_stream->heartbeat(now);
        }
    }
    stepLingering(now);
    transferState();
    const int state = getState();
    switch (state) {
    case stateInit:
        if (now > m_creationTime + kConnectLimitMs) {
            setState(stateDisconnect);
        } else {
            procLinkSwitch();
        }
        break;
    case stateDisconnect:
        break;
    case stateConnSuccess:
        sessionCheck();
        deliverPending();
        retryPendingAcks();
        procLinkSwitch();
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "error state[%d].\r\n", state);
        break;
    }
}

bool CProxyChannelServer::longTimeTaskDeal(uint64_t now)
{
    {
        CReadGuard guard(m_streamLock);
        if (m_stream) {
            m_stream->longTimeTaskDeal(now);
        }
    }
    if (getState() == stateDisconnect) {
        return false;
    }
    if (getState() != stateConnSuccess || isSwitching()) {
        return true;
    }
    if (m_keepAliveCount++ % kKeepAliveEvery == 0) {
        sendKeepAlive();
    }
    releaseDisconnectedSessions();
    return true;
}

void CProxyChannelServer::onPtcpData(uint64_t /*now*/, uint32_t channelId)
{
    receiveMessages(channelId);
}

void CProxyChannelServer::onControlMessage(const TouMessage& message)
{
    const int type = message.type();
    switch (type) {
    case touTypeSyn: {
        in_addr address{};
        address.s_addr = message.synAddress();
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, host, sizeof host);
        createTcpSession(host, message.synPort(), message.sessionId());
        break;
    }
    case touTypeOption:
        onTouCommand(message.optionNumber(), int(message.optionValue()));
        break;
    case touTypePause:
        KORVEL_NAT_LOG(logLevelWarn, "recv touTypePause\r\n");
        setSwitchState(switchStatePauseReceived);
        break;
    case touTypeResume:
        onResume(message.channelId());
        break;
    case touTypeResumeSuccess: {
        KORVEL_NAT_LOG(logLevelWarn, "recv touTypeResumeSuccess.\r\n");
        const int state = getSwitchState();
        if (state == switchStateResumeAckSent) {
            addTask();
            setSwitchState(switchStateInit);
        } else {
            KORVEL_NAT_LOG(logLevelError, "recv touTypeResumeSuccess in error state[%d].\r\n", state);
        }
        break;
    }
    default:
        KORVEL_NAT_LOG(logLevelError, "invalid tou message[%d].\r\n", type);
        break;
    }
}

void CProxyChannelServer::onResume(uint32_t channelId)
{
    const uint32_t own = getPtcpChannelId();
    switch (getSwitchState()) {
    case switchStateInit:
        KORVEL_NAT_LOG(logLevelWarn,
                       "recv touTypeResume in p2p channel in switch state [switchStateInit].\r\n");
        removeTask();
        setSwitchState(switchStateResumeReceived);
        if (!m_switchHandler.empty() && !m_switchHandler(channelId, own)) {
            KORVEL_NAT_LOG(logLevelError, "call m_switchHandler failed.[%u][%u]\r\n", channelId, own);
        }
        break;
    case switchStatePauseAck:
        KORVEL_NAT_LOG(logLevelWarn,
                       "recv touTypeResume in relay channel in switch state [switchStatePauseAck].\r\n");
        // The state before the answer, as in procLinkSwitch. Here the
        // client's "resume success" comes back on this very stream, whose
        // receive path is this call's until it returns; the order keeps the
        // answer safe should it ever come another way.
        setSwitchState(switchStateResumeAckSent);
        sendResumeAck(own);
        break;
    case switchStateWaitSwitchAgain: {
        KORVEL_NAT_LOG(
            logLevelWarn,
            "recv touTypeResume in relay channel in switch state [switchStateWaitSwitchAgain].\r\n");
        uint32_t target;
        {
            CMutexGuard guard(m_switchLock);
            target = m_switchChannelId;
        }
        if (!m_switchHandler.empty() && !m_switchHandler(target, own)) {
            KORVEL_NAT_LOG(logLevelError, "call m_switchHandler failed.[%u][%u]\r\n", channelId, own);
        }
        break;
    }
    default:
        KORVEL_NAT_LOG(logLevelError, "state[%d] is not correct.\r\n", getState());
        break;
    }
}

bool CProxyChannelServer::createTcpSession(const char* host, uint16_t port, uint32_t sessionId)
{
    {
        CMutexGuard guard(m_sessionLock);
        if (m_sessions.count(sessionId) != 0) {
            KORVEL_NAT_LOG(logLevelError, "repeat key, recreate session id[%d]\n", int(sessionId));
            sendAck(sessionId, TouMessage::ackSessionInvalid);
            return false;
        }
    }
    // SYNs are taken one at a time on the receive path, so the id stays free
    // until the entry below.
    SessionPtr session =
        createSession(sessionId, host, port, m_options->getConfig(CProxyServerConfig::optionMtu));
    if (!session->connect(host, port, m_options->getConfig(CProxyServerConfig::optionSessionRecvBuffer),
                          m_options->getConfig(CProxyServerConfig::optionSessionSendBuffer))) {
        // Its destructor answers "DISC".
        return false;
    }
    CMutexGuard guard(m_sessionLock);
    m_sessions[sessionId] = session;
    return true;
}

void CProxyChannelServer::onTouCommand(int option, int value)
{
    if (m_options->getConfig(CProxyServerConfig::optionRemoteCommand) == 0 &&
        option != CProxyServerConfig::optionRemoteCommand) {
        KORVEL_NAT_LOG(logLevelWarn, "Remote Command Disable\n");
        return;
    }
    m_options->setConfig(option, value);
}

void CProxyChannelServer::setSwitchChannelId(uint32_t id)
{
    CMutexGuard guard(m_switchLock);
    m_switchChannelId = id;
    switch (m_switchState) {
    case switchStatePauseAck:
        m_switchState = switchStatePairedRelay;
        break;
    case switchStateResumeReceived:
        m_switchState = switchStatePairedDirect;
        break;
    case switchStateWaitSwitchAgain:
        m_switchState = switchStateSwitchBackDirect;
        break;
    case switchStateResumeAckSent:
        m_switchState = switchStateSwitchBackRelay;
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "setSwitchChannelId::error switch state[%d]\r\n", m_switchState);
        break;
    }
}

bool CProxyChannelServer::switchChannel()
{
    uint32_t targetId;
    {
        CMutexGuard guard(m_switchLock);
        targetId = m_switchChannelId;
    }
    KORVEL_NAT_LOG(logLevelWarn, "switch channel  to %u\r\n", targetId);
    // The target is looked up before this channel gives anything up, and
    // with no stream lock held: the registry is never entered under one.
    StreamPtr target;
    if (!CPtcpChannelMng::getPtcpChannel(targetId, target)) {
        KORVEL_NAT_LOG(logLevelError, "switch channel failed.\r\n");
        // The own stream stays, so the destructor still unregisters it.
        setState(stateDisconnect);
        return false;
    }
    target->setReadableHandler(CPtcpChannel::ReadableHandler(&CProxyChannelServer::onPtcpData, this));
    StreamPtr old;
    {
        CWriteGuard guard(m_streamLock);
        old = m_stream;
        m_stream = target;
    }
    uint32_t oldId = 0;
    if (old) {
        oldId = old->getChannelId();
        // Its next holder installs its own handler; until then nothing may
        // call into a channel that no longer reads it. When the partner of
        // the swap took it first, its handler stays.
        old->clearReadableHandler(CPtcpChannel::ReadableHandler(&CProxyChannelServer::onPtcpData, this));
    }
    {
        CMutexGuard guard(m_switchLock);
        m_switchChannelId = oldId;
    }
    // The registry still holds the old stream: this is not its last reference.
    return true;
}

void CProxyChannelServer::procLinkSwitch()
{
    const int state = getSwitchState();
    switch (state) {
    case switchStateInit:
    case switchStatePauseAck:
    case switchStateResumeReceived:
    case switchStateWaitSwitchAgain:
    case switchStateResumeAckSent:
        break;
    case switchStatePauseReceived:
        removeTask();
        // The state before the answer goes out: the client's next word (its
        // resume on the relay) may arrive on the stream's thread before this
        // one goes on, and one that finds the pause not yet answered is
        // dropped.
        setSwitchState(switchStatePauseAck);
        sendPauseAck(getPtcpChannelId());
        break;
    case switchStatePairedRelay:
    case switchStateSwitchBackRelay:
        if (switchChannel()) {
            // As with the pause: the client's "resume success" may come back
            // before the send returns.
            setSwitchState(switchStateResumeAckSent);
            sendResumeAck(getPtcpChannelId());
        }
        break;
    case switchStatePairedDirect:
        if (switchChannel()) {
            setSwitchState(switchStateWaitSwitchAgain);
        }
        break;
    case switchStateSwitchBackDirect:
        if (switchChannel()) {
            setSwitchState(switchStateInit);
        }
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "error link switch state[%d]\r\n", state);
        break;
    }
}

void CProxyChannelServer::sessionCheck()
{
    // A device session is never refused "SINV": nothing to recreate.
    SessionList repeated;
    sweepSessions(repeated);
}

bool CProxyChannelServer::getLinkStat(LinkStat& out)
{
    std::memset(&out, 0, sizeof out);
    out.mediaType = m_mediaType;
    CReadGuard guard(m_streamLock);
    return m_stream && m_stream->getQueueStat(out.queue);
}

} // namespace Korvel::Tou
