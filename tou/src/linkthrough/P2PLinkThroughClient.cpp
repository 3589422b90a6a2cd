#include "korvel/tou/linkthrough/P2PLinkThroughClient.h"

#include <algorithm>

#include "LinkComponents.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"
#include "korvel/tou/p2psdk/P2PSDKChannelClient.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "korvel/tou/channel/StateNames.h"

namespace Korvel::Tou {

namespace {

constexpr int kClientOnline = 6;

} // namespace

CP2PLinkThroughClient::CP2PLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& p2p,
                                             const char* deviceId, const LinkResultHandler& result,
                                             const PeerVersionHandler& version, bool portGuess,
                                             uint16_t localPort, int mediaType)
    : CP2PLinkThrough(p2p, modeSocketOnly, deviceId, result, mediaType, 0, portGuess, localPort),
      m_channelClient(new CP2PSDKChannelClient(m_socket)), m_sendTime(0), m_interval(0),
      m_versionHandler(version), m_limitMs(getLinkThroughLimits().signallingMs)
{
}

CP2PLinkThroughClient::~CP2PLinkThroughClient()
{
    // The ICE agent reads the socket the channel client shares: stopped first.
    m_iceAgent.reset();
}

void CP2PLinkThroughClient::reportFailure()
{
    LinkThroughInfo info = failureInfo();
    m_result(kLinkFailed, &info, kLinkP2P);
}

void CP2PLinkThroughClient::heartbeat()
{
    heartbeat(Infra::monotonicMilliseconds());
}

void CP2PLinkThroughClient::heartbeat(uint64_t nowMs)
{
    m_now = nowMs;
    // From Ice Start on the ICE agent alone reads the socket.
    if (getState() < kDirectIceStart && m_channelClient) {
        m_channelClient->recvResponse();
    }
    if (m_owner && m_owner->getState() == kClientOnline) {
        P2PResponse response;
        while (m_channelClient->popResponse(response)) {
            onP2PResponse(response);
        }
    }
    const int state = getState();
    switch (state) {
    case kDirectInit:
        if (isStunConfigSet()) {
            startStun(false);
        } else {
            setState(kDirectWaitStun);
        }
        break;
    case kDirectStunSucess:
        onChannelStateStunSucess();
        break;
    case kDirectWaitIce:
        if (hasPeerCandidate()) {
            startIce(!m_peerVersion.empty());
        } else {
            onChannelStateIceWaitConfig();
        }
        break;
    case kDirectIceSucess: {
        KORVEL_NAT_LOG(4, "P2P Channel Success\n");
        LinkThroughInfo info = successInfo();
        m_result(kLinkSucceeded, &info, kLinkP2P);
        break;
    }
    case kDirectIceFail:
        reportFailure();
        break;
    case kDirectWaitStun:
    case kDirectStunStart:
    case kDirectIceStart:
        break;
    default:
        onChannelStateUnvalid(state);
        break;
    }
}

void CP2PLinkThroughClient::onChannelStateStunSucess()
{
    NATTraver::IceAgentConfig local{};
    if (!getCandidateAddr(local)) {
        KORVEL_NAT_LOG(1, "call getCandidateAddr failed!\n");
        return;
    }
    std::set<std::string> inverted;
    if (!invertedLocalIps(inverted)) {
        return;
    }
    P2PRequest request;
    request.body["IpEncrpt"] = "true";
    request.body["version"] = kVersion;
    CP2PMessageParser::buildCandidateAddr(local, inverted, request.body, kMaxLocalAddr);
    request.seq = m_seq;
    request.path = "p2p-channel";
    request.deviceId = m_deviceId;
    P2PConfig target;
    if (m_owner) {
        m_owner->getConfig(target);
    }
    m_interval = nextResendInterval(m_interval);
    m_sendTime = m_now;
    m_channelClient->sendRequest(target, request, true);
    m_seq = request.seq;
    setState(kDirectWaitIce);
}

void CP2PLinkThroughClient::onChannelStateIceWaitConfig()
{
    const uint64_t now = m_now;
    if (now > m_startTime + m_limitMs) {
        KORVEL_NAT_LOG(2, "wait p2p-channel response timeout! seq[%d] localPort[%d]\n", m_seq, m_localPort);
        reportFailure();
    }
    if (now > m_sendTime + static_cast<uint64_t>(m_interval)) {
        setState(kDirectStunSucess);
    }
}

bool CP2PLinkThroughClient::onP2PResponse(const P2PResponse& response)
{
    switch (response.status) {
    case 100:
        m_sendTime = m_now;
        return true;
    case 200: {
        NATTraver::IceAgentConfig peer{};
        if (!CP2PMessageParser::parseCandidateAddr(response.body, peer)) {
            return false;
        }
        decodeLocalCandidates(response.body, peer);
        setPeerCandidateAddr(peer);
        const auto version = response.body.find("version");
        if (version != response.body.end()) {
            m_peerVersion = version->second;
        }
        if (!m_versionHandler.empty()) {
            m_versionHandler(m_peerVersion);
        }
        return true;
    }
    case 401:
        KORVEL_NAT_LOG(2, "server return [%d, %s]!\n", response.status, response.reason.c_str());
        return true;
    default:
        KORVEL_NAT_LOG(1, "server error, [%d, %s]!\n", response.status, response.reason.c_str());
        return true;
    }
}

void CP2PLinkThroughClient::onChannelStateUnvalid(int state)
{
    KORVEL_NAT_LOG(1, "unvalid p2p channel state[%d:%s]\n", state, getDirectChannelStateName(state).c_str());
    reportFailure();
}

} // namespace Korvel::Tou
