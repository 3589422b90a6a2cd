#include "korvel/tou/channel/PtcpChannel.h"

#include <algorithm>
#include <cinttypes>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/StateNames.h"
#include "korvel/utils/TextCopy.h"

namespace Korvel::Tou {

using Korvel::Infra::CMutexGuard;
using Korvel::Infra::monotonicMilliseconds;
using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;
using Korvel::Utils::copyText;

CPtcpChannel::CPtcpChannel(int threadCount, int sendBufferSize, int recvBufferSize,
                           const ReadableHandler& handler, const Korvel::NATTraver::ConnectionInfo& addresses,
                           const SocketPtr& socket, const std::string& deviceId, int linkType)
    : m_state(stateInit), m_transport(new CPtcp(this, threadCount), PTCPDeleter()),
      m_sendBufferSize(sendBufferSize), m_recvBufferSize(recvBufferSize), m_readableHandler(handler),
      m_lastRecvTime(0), m_connectStartTime(monotonicMilliseconds()), m_addresses(addresses),
      m_socket(socket), m_deviceId(deviceId), m_channelId(0), m_linkType(linkType)
{
}

CPtcpChannel::~CPtcpChannel()
{
    KORVEL_NAT_LOG(logLevelTrace, "~CPtcpChannel [%p][%u]\r\n", static_cast<void*>(this), getChannelId());
    // Closing waits for the PhonyTcp threads to leave the transport, then it
    // deletes itself; the shared pointer only counted it.
    m_transport->close();
    m_transport.reset();
}

bool CPtcpChannel::open(bool active)
{
    int packetMode = 1;
    int ackDelay = kAckDelayMs;
    m_transport->setsockopt(8, &packetMode, sizeof packetMode);
    m_transport->setsockopt(0, &m_sendBufferSize, sizeof m_sendBufferSize);
    m_transport->setsockopt(2, &m_recvBufferSize, sizeof m_recvBufferSize);
    m_transport->setsockopt(5, &ackDelay, sizeof ackDelay);

    bool result = true;
    const int fd = m_socket ? m_socket->getFd() : -1;
    if (m_transport->bind(fd) != 0) {
        KORVEL_NAT_LOG(logLevelError, "ptcp bind fd[%d] fail\n", fd);
        setState(stateConnFail);
        result = false;
    } else {
        setState(stateConnStart);
        const char* host = m_addresses.remote.host;
        const int port = m_addresses.remote.port;
        const int rc = active ? m_transport->connect(host, port) : m_transport->listen(host, port);
        if (rc != 0) {
            KORVEL_NAT_LOG(logLevelError,
                           active ? "ptcp connect addr<%s:%d> fail\n" : "ptcp listen addr<%s:%d> fail\n",
                           host, port);
            setState(stateConnFail);
            result = false;
        }
    }
    const uint64_t now = monotonicMilliseconds();
    {
        CMutexGuard guard(m_connectTimeLock);
        m_connectStartTime = now;
    }
    {
        CMutexGuard guard(m_recvTimeLock);
        m_lastRecvTime = now;
    }
    return result;
}

bool CPtcpChannel::connect()
{
    return open(true);
}

bool CPtcpChannel::listen()
{
    return open(false);
}

void CPtcpChannel::heartbeat(uint64_t now)
{
    CMutexGuard timeGuard(m_connectTimeLock);
    // One hold of the state lock for the test and the change: a connect that
    // the reactor reports meanwhile is never overwritten by a failure.
    CMutexGuard guard(m_stateLock);
    switch (m_state) {
    case stateConnSuccess:
    case stateInit:
    case stateDisconnect:
        return;
    case stateConnStart:
        if (now > m_connectStartTime + kConnectLimitMs) {
            setStateLocked(stateConnFail);
            KORVEL_NAT_LOG(logLevelError, "state[%d:%s] ptcpChannel[%p]\n", stateConnFail,
                           getPtcpChannelStateName(stateConnFail).c_str(), static_cast<void*>(this));
        }
        return;
    case stateConnFail:
        setStateLocked(stateDisconnect);
        return;
    default:
        KORVEL_NAT_LOG(logLevelError, "error ptcp channel state[%d]\r\n", m_state);
        return;
    }
}

void CPtcpChannel::longTimeTaskDeal(uint64_t now)
{
    const uint64_t last = getLastRecvTime();
    CMutexGuard guard(m_stateLock);
    if (m_state == stateConnSuccess && now > last + kSilenceLimitMs) {
        KORVEL_NAT_LOG(logLevelWarn, "ptcp channel heartbeat timeout![%" PRIu64 "] [%" PRIu64 "]\n", now,
                       last);
        setStateLocked(stateDisconnect);
    }
}

int CPtcpChannel::getState()
{
    CMutexGuard guard(m_stateLock);
    return m_state;
}

void CPtcpChannel::setState(int state)
{
    CMutexGuard guard(m_stateLock);
    setStateLocked(state);
}

void CPtcpChannel::setStateLocked(int state)
{
    if (m_state != stateDisconnect) {
        m_state = state;
    }
}

uint32_t CPtcpChannel::getChannelId()
{
    CMutexGuard guard(m_idLock);
    return m_channelId;
}

void CPtcpChannel::setChannelId(uint32_t id)
{
    CMutexGuard guard(m_idLock);
    m_channelId = id;
}

uint64_t CPtcpChannel::getLastRecvTime()
{
    // The reader is woken only by new data, so a channel that only sends
    // learns of its peer from the connection: every acknowledgement counts.
    // Asked before this channel's locks are taken, and the connection runs
    // on the same monotonic clock as this channel.
    const uint64_t connectionLast = m_transport->lastReceiveTime();
    CMutexGuard guard(m_recvTimeLock);
    return std::max(m_lastRecvTime, connectionLast);
}

int CPtcpChannel::send(const Korvel::Memory::CPacket& packet)
{
    return m_transport->send(packet, 0);
}

int CPtcpChannel::writev(const Korvel::Memory::CPacket* packets, int count, int* sent)
{
    return m_transport->writev(packets, count, sent);
}

int CPtcpChannel::recv(Korvel::Memory::CPacket& out)
{
    return m_transport->recv(out, true);
}

void CPtcpChannel::pop()
{
    m_transport->pop();
}

int CPtcpChannel::getSendSpace()
{
    int space = 0;
    if (m_transport->getsockopt(6, &space, sizeof space) != 0) {
        return 0;
    }
    return space;
}

int CPtcpChannel::getError()
{
    return m_transport->getError();
}

void CPtcpChannel::getRemoteInfo(PtcpRemoteInfo& info)
{
    copyText(info.deviceId, sizeof info.deviceId, m_deviceId.c_str());
    copyText(info.remoteAddress, sizeof info.remoteAddress, m_addresses.remote.host);
    info.remotePort = uint16_t(m_addresses.remote.port);
}

void CPtcpChannel::getLinkInfo(PtcpLinkInfo& info)
{
    info.deviceId = m_deviceId;
    copyText(info.remoteAddress, sizeof info.remoteAddress, m_addresses.remote.host);
    info.remotePort = uint16_t(m_addresses.remote.port);
    copyText(info.localAddress, sizeof info.localAddress, m_addresses.local.host);
    info.localPort = uint16_t(m_addresses.local.port);
    info.linkType = m_linkType;
}

void CPtcpChannel::getStatistics(PtcpChannelRate& rate)
{
    PtcpStatistics stats{};
    m_transport->perform(&stats, false);
    uint64_t seconds;
    {
        CMutexGuard guard(m_connectTimeLock);
        const uint64_t now = monotonicMilliseconds();
        seconds = now > m_connectStartTime ? (now - m_connectStartTime) / 1000 : 0;
    }
    rate.recvKBytes = stats.bytesRead >> 10;
    rate.sendKBytes = stats.bytesQueued >> 10;
    rate.recvRate = stats.recvRate;
    rate.sendRate = stats.sendRate;
    // Within the first second there is no whole second to average over: 0,
    // never a division by zero.
    const bool averaged = stats.bytesRead != 0 && seconds != 0;
    rate.avgRecvRate = averaged ? double(rate.recvKBytes) * 8 / double(seconds) : 0;
    rate.avgSendRate = averaged ? double(rate.sendKBytes) * 8 / double(seconds) : 0;
    // The transport never counts what this ratio would divide.
    rate.ratio = 0;
    rate.connectedSeconds = seconds;
}

void CPtcpChannel::setReadableHandler(const ReadableHandler& handler)
{
    CMutexGuard guard(m_handlerLock);
    m_readableHandler = handler;
}

void CPtcpChannel::clearReadableHandler(const ReadableHandler& expected)
{
    CMutexGuard guard(m_handlerLock);
    if (m_readableHandler == expected) {
        m_readableHandler = ReadableHandler();
    }
}

bool CPtcpChannel::getQueueStat(PtcpQueueStat& stat)
{
    return m_transport->getQueueStat(&stat);
}

void CPtcpChannel::onConnect(int failed)
{
    if (failed == 1) {
        KORVEL_NAT_LOG(logLevelWarn, "CPtcpChannel::onConnect: ptcp connect fail!\n");
        setState(stateConnFail);
        return;
    }
    KORVEL_NAT_LOG(logLevelTrace, "ptcp connect sucess, ptcpChannel[%p]!\n", static_cast<void*>(this));
    {
        CMutexGuard guard(m_recvTimeLock);
        m_lastRecvTime = monotonicMilliseconds();
    }
    setState(stateConnSuccess);
}

void CPtcpChannel::onException(int error)
{
    KORVEL_NAT_LOG(logLevelWarn, "CPtcpChannel::onException: PTCP disconnect[%d]!\n", error);
    setState(stateDisconnect);
}

void CPtcpChannel::onClose()
{
    KORVEL_NAT_LOG(logLevelWarn, "CPtcpChannel::onClose: ptcp close!\n");
}

void CPtcpChannel::onReadable()
{
    const uint64_t now = monotonicMilliseconds();
    {
        CMutexGuard guard(m_recvTimeLock);
        m_lastRecvTime = now;
    }
    ReadableHandler handler;
    {
        CMutexGuard guard(m_handlerLock);
        handler = m_readableHandler;
    }
    if (!handler.empty()) {
        handler(now, getChannelId());
    }
}

} // namespace Korvel::Tou
