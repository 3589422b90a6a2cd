#include "korvel/tou/linkthrough/P2PLinkThroughLocal.h"

#include "LinkComponents.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PSDKChannelClient.h"
#include "korvel/tou/channel/StateNames.h"

namespace Korvel::Tou {

namespace {

constexpr const char* kLanClientName = "P2PClient";

} // namespace

CP2PLinkThroughLocal::CP2PLinkThroughLocal(const char* deviceId, const LinkResultHandler& result,
                                           int mediaType, uint16_t localPort)
    : m_state(kLocalInit), m_socket(new NATTraver::Socket(true)),
      m_deviceId(deviceId != nullptr ? deviceId : ""), m_connection(), m_result(result),
      m_mediaType(mediaType), m_localPort(localPort), m_startTime(Infra::monotonicMilliseconds()),
      m_nextSendTime(m_startTime), m_interval(0)
{
    NATTraver::Address any("0.0.0.0", 0);
    m_socket->bind(any);
    m_socket->setOption(NATTraver::Socket::optionBroadcast, 1);
    m_channelClient.reset(new CP2PSDKChannelClient(m_socket));
    const LinkThroughLimits limits = getLinkThroughLimits();
    m_target = limits.broadcastAddress;
    m_targetPort = limits.broadcastPort;
    m_limitMs = limits.localMs;
}

CP2PLinkThroughLocal::~CP2PLinkThroughLocal()
{
    KORVEL_NAT_LOG(4, "[%p]release CP2PLinkThroughLocal state[%s]! localPort:%d\n", static_cast<void*>(this),
                   getLocalChannelStateName(getState()).c_str(), m_localPort);
    m_channelClient.reset();
    m_socket.reset();
}

int CP2PLinkThroughLocal::getState()
{
    Infra::CMutexGuard guard(m_mutex);
    return m_state;
}

void CP2PLinkThroughLocal::setState(int state)
{
    Infra::CMutexGuard guard(m_mutex);
    m_state = state;
}

void CP2PLinkThroughLocal::heartbeat(uint64_t nowMs)
{
    const int before = getState();
    if (before == kLocalInit || before == kLocalWait) {
        NATTraver::Address from;
        if (m_channelClient->recvResponseFrom(from)) {
            // Any sender counts; the one whose 200 is handled last is the path's far end.
            setLinkCandidate(m_connection.remote, from.getIp(), from.getPort());
            std::string ip;
            uint16_t port = 0;
            linkSocketAddress(*m_socket, ip, port);
            setLinkCandidate(m_connection.local, ip.c_str(), port);
        }
        P2PResponse response;
        while (m_channelClient->popResponse(response)) {
            onResponse(response);
        }
    }
    switch (getState()) {
    case kLocalInit:
        sendBroadcast(nowMs);
        break;
    case kLocalWait:
        onChannelWait(nowMs);
        break;
    case kLocalSuccess: {
        KORVEL_NAT_LOG(4, "Local Channel Success\n");
        LinkThroughInfo info =
            makeLinkRecord(m_deviceId, m_socket, m_connection, m_mediaType, m_localPort, "");
        m_result(kLinkSucceeded, &info, kLinkLocal);
        break;
    }
    default:
        break;
    }
}

void CP2PLinkThroughLocal::sendBroadcast(uint64_t nowMs)
{
    P2PConfig target;
    target.serverAddress = m_target;
    target.serverPort = m_targetPort;
    target.clientName = kLanClientName;
    P2PRequest request;
    request.path = "local-channel";
    request.deviceId = m_deviceId;
    // A failed send counts as sent: the schedule and the time limit decide.
    m_channelClient->sendRequest(target, request, true);
    setState(kLocalWait);
    m_interval = nextResendInterval(m_interval);
    m_nextSendTime = nowMs + static_cast<uint64_t>(m_interval);
}

void CP2PLinkThroughLocal::onChannelWait(uint64_t nowMs)
{
    const int next = answerWaitStep(nowMs, m_nextSendTime, m_startTime + m_limitMs, kLocalInit, kLocalFail, 2,
                                    "wait local channel response timeout!\n");
    if (next >= 0) {
        setState(next);
    }
    if (next == kLocalFail) {
        LinkThroughInfo info;
        info.localPort = m_localPort;
        m_result(kLinkFailed, &info, kLinkLocal);
    }
}

bool CP2PLinkThroughLocal::onResponse(const P2PResponse& response)
{
    if (response.status != 200) {
        return false;
    }
    widenLinkSocketBuffers(*m_socket);
    setState(kLocalSuccess);
    return true;
}

} // namespace Korvel::Tou
