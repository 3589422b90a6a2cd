#include "korvel/tou/channel/ProxyChannelClient.h"

#include <atomic>
#include <cstdlib>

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

namespace {

std::atomic<uint64_t>& traversalReportDelay()
{
    static std::atomic<uint64_t> delay{CProxyChannelClient::kTraversalReportDelayMs};
    return delay;
}

} // namespace

CProxyChannelClient::CProxyChannelClient(const LinkThroughInfo& link, int linkType, const P2PConfig& config,
                                         const Korvel::Memory::TSharedPtr<CProxyClientConfig>& options,
                                         const TraversalInfoHandler& traversalHandler)
    : m_nextSwitchTime(monotonicMilliseconds() + kFirstSwitchDelayMs),
      m_switchRetryInterval(kFirstSwitchDelayMs), m_pauseTime(0), m_peerChannelId(0), m_relayResumeTime(0),
      m_switchStartTime(0), m_peerSupportsSwitch(false), m_switchAttempts(0), m_config(options),
      m_traversalHandler(traversalHandler), m_traversalPending(false)
{
    m_target.config = config;
    m_target.mediaType = link.mediaType;
    m_target.deviceId = link.deviceId;

    StreamPtr stream =
        CPtcpChannelMng::create(m_config->getConfig(CProxyClientConfig::optionPtcpThreadNum),
                                m_config->getConfig(CProxyClientConfig::optionPtcpSendBuffer),
                                m_config->getConfig(CProxyClientConfig::optionPtcpRecvBuffer),
                                CPtcpChannel::ReadableHandler(&CProxyChannelClient::onPtcpData, this),
                                link.connection, link.socket, link.deviceId, linkType);
    {
        CWriteGuard guard(m_streamLock);
        m_stream = stream;
    }
    // A refused connect shows as Conn Fail and ends the channel at the next
    // heartbeat.
    stream->connect();
    m_creationTime = monotonicMilliseconds();
    m_peerSupportsSwitch = isPeerSupportLinkSwitchAndLocalP2P(link.peerVersion);
    m_traversalPending = !m_traversalHandler.empty();
}

CProxyChannelClient::~CProxyChannelClient()
{
    KORVEL_NAT_LOG(logLevelTrace, "~~CProxyChannelClient [%p]\r\n", static_cast<void*>(this));
    // First of all: neither stream's reactor nor the pump may call into this
    // object while its members go.
    beginTeardown();
    releaseSwitchStream();
    m_switchLink.reset();
}

void CProxyChannelClient::releaseSwitchStream()
{
    StreamPtr stream;
    {
        CWriteGuard guard(m_streamLock);
        stream.swap(m_switchStream);
    }
    if (stream) {
        stream->setReadableHandler(CPtcpChannel::ReadableHandler());
        CPtcpChannelMng::destroyChannel(stream);
    }
    // Dropped with no lock held.
}

CTouIdGenerator& CProxyChannelClient::sessionIdGenerator()
{
    static CTouIdGenerator* const generator =
        new CTouIdGenerator("CProxyChannelClient::createSessionId: createSessionId:[%u]\n");
    return *generator;
}

uint32_t CProxyChannelClient::createSessionId()
{
    return sessionIdGenerator().next();
}

bool CProxyChannelClient::isPeerSupportLinkSwitchAndLocalP2P(const std::string& version)
{
    if (version.empty()) {
        KORVEL_NAT_LOG(logLevelTrace, "peer version is old version.\r\n");
        return false;
    }
    KORVEL_NAT_LOG(logLevelTrace, "peer p2p version:%s.\r\n", version.c_str());
    const size_t first = version.find('.');
    if (first == std::string::npos || version.find('.', first + 1) == std::string::npos || first == 0) {
        return false;
    }
    return std::atoi(version.substr(0, first).c_str()) >= 5;
}

void CProxyChannelClient::heartbeat()
{
    const uint64_t now = monotonicMilliseconds();
    {
        CReadGuard guard(m_streamLock);
        if (m_stream) {
            m_stream->heartbeat(now);
        }
        if (m_switchStream) {
            m_switchStream->heartbeat(now);
        }
    }
    stepLingering(now);
    updateChannelState();
    switch (getState()) {
    case stateInit:
        if (now > m_creationTime + kConnectLimitMs) {
            setState(stateDisconnect);
            return;
        }
        break;
    case stateDisconnect:
        return;
    case stateConnSuccess:
        sessionCheck();
        deliverPending();
        retryPendingAcks();
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "error state[%d].\r\n", getState());
        break;
    }
    queryLinkState(now);
    procLinkSwitch(now);
}

void CProxyChannelClient::updateChannelState()
{
    transferState();
    bool dead;
    {
        CReadGuard guard(m_streamLock);
        dead = m_switchStream && m_switchStream->getState() == CPtcpChannel::stateDisconnect;
    }
    if (dead) {
        releaseSwitchStream();
    }
}

bool CProxyChannelClient::longTimeTaskDeal(uint64_t now)
{
    {
        CReadGuard guard(m_streamLock);
        if (m_stream) {
            m_stream->longTimeTaskDeal(now);
        }
        if (m_switchStream) {
            m_switchStream->longTimeTaskDeal(now);
        }
    }
    if (getState() == stateDisconnect) {
        return false;
    }
    if (getState() != stateConnSuccess || getSwitchState() >= switchStateReady) {
        return true;
    }
    if (m_keepAliveCount % kKeepAliveEvery == 0) {
        CProxyChannel::sendKeepAlive();
    }
    ++m_keepAliveCount;
    if (canLinkSwitch() && now > m_nextSwitchTime) {
        startLinkSwitch();
    }
    releaseDisconnectedSessions();
    return true;
}

bool CProxyChannelClient::createTcpSession(int fd, const char* host, uint16_t port)
{
    return createTcpSession(fd, std::string(host ? host : ""), port, 0);
}

bool CProxyChannelClient::createTcpSession(int fd, const std::string& host, uint16_t port, int recreations)
{
    const int mtu = m_config->getConfig(CProxyClientConfig::optionMtu);
    uint32_t id;
    SessionPtr session;
    {
        // The free-id test and the entry under one hold; the entry before
        // the SYN, so the device's answer always finds its session.
        CMutexGuard guard(m_sessionLock);
        id = createSessionId();
        while (m_sessions.count(id) != 0) {
            KORVEL_NAT_LOG(logLevelWarn, "repeat key[%d], recreate session id\n", int(id));
            id = createSessionId();
        }
        session = createSession(id, host, port, mtu);
        session->attachSocket(fd);
        session->setRecreateCount(recreations);
        m_sessions[id] = session;
    }
    sendSyn(id, host.c_str(), port);
    return true;
}

void CProxyChannelClient::sessionCheck()
{
    SessionList repeated;
    sweepSessions(repeated);
    for (const SessionPtr& old : repeated) {
        if (old->getRecreateCount() >= kMaxSessionRecreations) {
            // Its destructor closes the player's connection.
            KORVEL_NAT_LOG(logLevelWarn, "session id refused %d times, closing the connection\n",
                           old->getRecreateCount() + 1);
            continue;
        }
        // The connection moves to the successor; the old session only sends
        // its DISC when it goes.
        const int fd = takeConnection(*old);
        if (fd >= 0) {
            createTcpSession(fd, old->getTargetHost(), old->getTargetPort(), old->getRecreateCount() + 1);
        }
    }
}

void CProxyChannelClient::onPtcpData(uint64_t /*now*/, uint32_t channelId)
{
    receiveMessages(channelId);
}

CPtcpChannel* CProxyChannelClient::streamFor(uint32_t streamId)
{
    if (m_stream && m_stream->getChannelId() == streamId) {
        return m_stream.get();
    }
    return m_switchStream ? m_switchStream.get() : nullptr;
}

void CProxyChannelClient::onControlMessage(const TouMessage& message)
{
    const int type = message.type();
    switch (type) {
    case touTypeSyn:
        KORVEL_NAT_LOG(logLevelWarn, "CProxyChannelClient::onTouPacket: recv error msg[touTypeSyn]!\n");
        break;
    case touTypePauseAck:
        onPauseAck(message.channelId());
        break;
    case touTypeResumeAck:
        onResumeAck();
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "invalid tou message[%d]\r\n", type);
        break;
    }
}

bool CProxyChannelClient::setRemoteOption(int option, int value)
{
    const int result = sendData(TouMessage::createOptionPacket(uint16_t(option), uint32_t(value)));
    if (result > 0) {
        KORVEL_NAT_LOG(logLevelTrace, "channel[local port %u] set remote option[%d] to value %d success.\r\n",
                       unsigned(getLocalPort()), option, value);
        return true;
    }
    KORVEL_NAT_LOG(logLevelError, "call sendData failed.\r\n");
    KORVEL_NAT_LOG(logLevelWarn, "channel[local port %u] set remote option[%d] to value %d failed.\r\n",
                   unsigned(getLocalPort()), option, value);
    return false;
}

bool CProxyChannelClient::traversalReportDue(uint64_t now)
{
    return m_traversalPending && now > m_creationTime + traversalReportDelay().load() &&
           getState() != stateDisconnect;
}

void CProxyChannelClient::reportTraversalInfo(uint64_t now)
{
    if (!traversalReportDue(now)) {
        return;
    }
    PtcpLinkInfo info{};
    {
        CReadGuard guard(m_streamLock);
        if (!m_stream) {
            return;
        }
        m_stream->getLinkInfo(info);
    }
    m_traversalPending = false;
    m_traversalHandler(info.deviceId.c_str(), info.remoteAddress, info.remotePort, info.localAddress,
                       info.localPort, info.linkType);
}

uint64_t CProxyChannelClient::setTraversalReportDelay(uint64_t ms)
{
    return traversalReportDelay().exchange(ms);
}

bool CProxyChannelClient::canLinkSwitch()
{
    int linkType;
    {
        CReadGuard guard(m_streamLock);
        if (!m_stream) {
            return false;
        }
        linkType = m_stream->getLinkType();
    }
    return linkType == kLinkRelay && m_config->getConfig(CProxyClientConfig::optionLinkSwitch) != 0 &&
           getSwitchState() == switchStateInit && m_peerSupportsSwitch && m_switchAttempts <= 3;
}

void CProxyChannelClient::startLinkSwitch()
{
    LinkRequest request;
    request.server = m_target.config;
    request.options = m_config.get();
    request.deviceId = m_target.deviceId;
    request.localPort = 0;
    request.mediaType = m_target.mediaType;
    request.directOnly = true;
    m_switchLink = createLinkSource(request);
    const uint64_t now = monotonicMilliseconds();
    if (!m_switchLink) {
        // As an attempt that failed: the next one waits, not the next tick.
        delayNextSwitch(now);
        return;
    }
    m_switchStartTime = now;
    setSwitchState(switchStateIceCheck);
}

bool CProxyChannelClient::hasSwitchStream()
{
    CReadGuard guard(m_streamLock);
    return static_cast<bool>(m_switchStream);
}

void CProxyChannelClient::delayNextSwitch(uint64_t now)
{
    m_switchRetryInterval = std::min(m_switchRetryInterval + kSwitchRetryStepMs, kSwitchRetryMaxMs);
    m_nextSwitchTime = now + m_switchRetryInterval;
}

void CProxyChannelClient::queryLinkState(uint64_t now)
{
    if (getSwitchState() != switchStateIceCheck || !m_switchLink) {
        return;
    }
    LinkThroughInfo info;
    int linkType = 0;
    const int result = m_switchLink->getLinkResult(info, linkType);
    if (result == 0) {
        return;
    }
    delayNextSwitch(now);
    if (result == 1) {
        KORVEL_NAT_LOG(logLevelWarn, "ice success, begin to link switch!\n");
        StreamPtr stream =
            CPtcpChannelMng::create(m_config->getConfig(CProxyClientConfig::optionPtcpThreadNum),
                                    m_config->getConfig(CProxyClientConfig::optionPtcpSendBuffer),
                                    m_config->getConfig(CProxyClientConfig::optionPtcpRecvBuffer),
                                    CPtcpChannel::ReadableHandler(&CProxyChannelClient::onPtcpData, this),
                                    info.connection, info.socket, info.deviceId, linkType);
        if (stream && stream->connect()) {
            {
                CWriteGuard guard(m_streamLock);
                m_switchStream = stream;
            }
            m_peerChannelId = 0;
            setSwitchState(switchStateReady);
        } else {
            KORVEL_NAT_LOG(logLevelError, "connect failed.\r\n");
            if (stream) {
                stream->setReadableHandler(CPtcpChannel::ReadableHandler());
                CPtcpChannelMng::destroyChannel(stream);
            }
            setSwitchState(switchStateInit);
        }
        // The stream's last reference, if it failed, goes here with no lock held.
        stream.reset();
    } else {
        KORVEL_NAT_LOG(logLevelTrace, "Link Through Notify Exception! localPort:%d\n", int(info.localPort));
        setSwitchState(switchStateInit);
    }
    m_switchLink.reset();
}

void CProxyChannelClient::procLinkSwitch(uint64_t now)
{
    const int state = getSwitchState();
    switch (state) {
    case switchStateInit:
        break;
    case switchStateIceCheck:
        procLinkSwitchException(now, state);
        break;
    case switchStateReady:
        removeTask();
        // The state before the pause goes out: the device's acknowledgement
        // may arrive on the stream's thread before this one goes on, and one
        // that finds the switch still ready is dropped, which ends the
        // channel when the time limit passes.
        KORVEL_NAT_LOG(logLevelTrace, "set switch state to switchStatePause\r\n");
        m_pauseTime = now;
        setSwitchState(switchStatePause);
        sendPause();
        break;
    case switchStatePause:
        procLinkSwitchException(now, state);
        break;
    case switchStatePauseAck:
        if (procLinkSwitchException(now, state)) {
            break;
        }
        if (!hasSwitchStream()) {
            // The new stream was lost: nothing can go out on it any more.
            resumeOnRelay(now);
            break;
        }
        // As with the pause: the answer may come before the send returns.
        setSwitchState(switchStateResume);
        if (sendResume(m_peerChannelId)) {
            KORVEL_NAT_LOG(logLevelWarn, "set switch state switchStateResume\r\n");
        } else {
            // Nothing went out, so nothing answers: the next tick tries again.
            setSwitchState(switchStatePauseAck);
        }
        break;
    case switchStateResume:
        if (!procLinkSwitchException(now, state) && !hasSwitchStream()) {
            resumeOnRelay(now);
        }
        break;
    case switchStateResumeAckTimeout:
        procLinkSwitchException(now, state);
        break;
    case switchStateResumeRelay:
        KORVEL_NAT_LOG(logLevelWarn, "resume channel to relay.\r\n");
        dropSwitchChannel();
        setSwitchState(switchStateInit);
        break;
    case switchStateResumeSuccess:
        if (!hasSwitchStream()) {
            // The device moved to the new stream, and that stream is gone
            // since: it takes a resume on the relay as the order to move back.
            resumeOnRelay(now);
            break;
        }
        useSwitchChannel();
        setSwitchState(switchStateInit);
        KORVEL_NAT_LOG(logLevelWarn, "link switch success.\r\n");
        break;
    default:
        KORVEL_NAT_LOG(logLevelError, "error link switch state[%d]\r\n", state);
        break;
    }
}

void CProxyChannelClient::resumeOnRelay(uint64_t now)
{
    setSwitchState(switchStateResumeAckTimeout);
    m_relayResumeTime = now;
    CProxyChannel::sendResume(m_peerChannelId);
    ++m_switchAttempts;
}

bool CProxyChannelClient::procLinkSwitchException(uint64_t now, int state)
{
    switch (state) {
    case switchStateIceCheck:
        if (now <= m_switchStartTime + kSwitchLinkLimitMs) {
            return false;
        }
        KORVEL_NAT_LOG(logLevelError, "ice check timeout, set switch state to switchStateInit.\r\n");
        m_switchLink.reset();
        releaseSwitchStream();
        setSwitchState(switchStateInit);
        ++m_switchAttempts;
        return true;
    case switchStatePause:
        if (now <= m_pauseTime + kSwitchAckLimitMs) {
            return false;
        }
        KORVEL_NAT_LOG(logLevelError, "recv touTypePauseAck timeout, set state to Disconnect.\r\n");
        setState(stateDisconnect);
        return true;
    case switchStatePauseAck:
        if (now <= m_pauseTime + kSwitchAckLimitMs) {
            return false;
        }
        KORVEL_NAT_LOG(logLevelWarn,
                       "send touTypeResume timeout, set switch state to switchStateResumeAckTimeout.\r\n");
        resumeOnRelay(now);
        return true;
    case switchStateResume:
        if (now <= m_pauseTime + kSwitchAckLimitMs) {
            return false;
        }
        KORVEL_NAT_LOG(logLevelWarn, "recv touTypeResumeAck in p2p channel timeout, set switch state to "
                                     "linkSwitchStateSwitchResumeTimeout.\r\n");
        resumeOnRelay(now);
        return true;
    case switchStateResumeAckTimeout:
        if (now <= m_relayResumeTime + kSwitchAckLimitMs) {
            return false;
        }
        KORVEL_NAT_LOG(logLevelError,
                       "recv touTypeResumeAck in relay channel timeout, set state to disconnect.\r\n");
        setState(stateDisconnect);
        return true;
    default:
        KORVEL_NAT_LOG(logLevelError, "error state[%d]\r\n", state);
        return false;
    }
}

void CProxyChannelClient::useSwitchChannel()
{
    StreamPtr old;
    {
        CWriteGuard guard(m_streamLock);
        if (!m_switchStream) {
            // Never leave the channel without a stream.
            return;
        }
        old.swap(m_stream);
        m_stream.swap(m_switchStream);
    }
    if (old) {
        old->setReadableHandler(CPtcpChannel::ReadableHandler());
        CPtcpChannelMng::destroyChannel(old);
    }
    // The relayed stream ends with its last reference, with no lock held.
    old.reset();
    sendResumeSuccess();
    addTask();
}

void CProxyChannelClient::dropSwitchChannel()
{
    releaseSwitchStream();
    sendResumeSuccess();
    addTask();
}

int CProxyChannelClient::sendDataInSwitchChannel(const CPacket& packet)
{
    CReadGuard guard(m_streamLock);
    if (!m_switchStream) {
        KORVEL_NAT_LOG(logLevelError, "switch channel is close.\r\n");
        return 0;
    }
    if (m_switchStream->getState() != CPtcpChannel::stateConnSuccess) {
        KORVEL_NAT_LOG(logLevelError, "switch channel is not connect success.\r\n");
        return 0;
    }
    const int result = m_switchStream->send(packet);
    if (result == -1) {
        KORVEL_NAT_LOG(logLevelError, "send ret == -1, error!!!!\n");
    }
    return result;
}

bool CProxyChannelClient::sendResume(uint32_t channelId)
{
    if (sendDataInSwitchChannel(TouMessage::createResumePacket(channelId)) <= 0) {
        KORVEL_NAT_LOG(logLevelError, "send touTypeResume failed.\r\n");
        return false;
    }
    return true;
}

bool CProxyChannelClient::sendKeepAlive()
{
    KORVEL_NAT_LOG(logLevelWarn, "send keep alive.\r\n");
    if (sendDataInSwitchChannel(TouMessage::createKeepAlivePacket()) <= 0) {
        KORVEL_NAT_LOG(logLevelError, "call sendDataInSwitchChannel failed.\r\n");
        return false;
    }
    return true;
}

void CProxyChannelClient::onPauseAck(uint32_t channelId)
{
    KORVEL_NAT_LOG(logLevelWarn, "recv touTypePauseAck\r\n");
    int state;
    {
        // The look and the step in one hold, as the resume's answer takes it.
        CMutexGuard guard(m_switchLock);
        state = m_switchState;
        if (state == switchStatePause) {
            // The id first: the event driver reads it only once it sees state 4.
            m_peerChannelId = channelId;
            m_switchState = switchStatePauseAck;
            return;
        }
    }
    KORVEL_NAT_LOG(logLevelError, "recv touTypePauseAck in switch state[%d].\r\n", state);
}

void CProxyChannelClient::onResumeAck()
{
    KORVEL_NAT_LOG(logLevelWarn, "recv touTypeResumeAck\r\n");
    uint32_t relayId;
    {
        CReadGuard guard(m_streamLock);
        relayId = m_stream ? m_stream->getChannelId() : 0;
    }
    CMutexGuard guard(m_switchLock);
    if (m_switchState == switchStateResume) {
        m_switchState = switchStateResumeSuccess;
    } else if (m_switchState == switchStateResumeAckTimeout && m_receivingStreamId == relayId) {
        // Only the relay's answer to the fallback resume: a late answer on
        // the new stream means the device moved there, and dropping that
        // stream now would leave the device's direction frozen.
        m_switchState = switchStateResumeRelay;
    }
}

} // namespace Korvel::Tou
