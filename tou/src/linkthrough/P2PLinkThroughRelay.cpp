#include "korvel/tou/linkthrough/P2PLinkThroughRelay.h"

#include <cstring>

#include "LinkComponents.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"
#include "korvel/tou/p2psdk/P2PSDKChannelClient.h"
#include "korvel/tou/channel/StateNames.h"

namespace Korvel::Tou {

namespace {

constexpr uint32_t kStateMask = 0xFF;
constexpr uint32_t kPeerCandidateBit = 1u << 30;

constexpr const char* kOnlineRelay = "/online/relay";
constexpr const char* kRelayAgent = "/relay/agent";
constexpr const char* kRelayStart = "/relay/start/";
constexpr const char* kRelayUnbind = "/relay/unbind/";
constexpr const char* kRelayChannel = "relay-channel";
constexpr const char* kP2PChannel = "p2p-channel";

// Hosts from answers are looked up here, once, so that no later send blocks
// the shared link-through thread on a name lookup. Dotted text stays as it is.
std::string resolvedHost(const std::string& host)
{
    if (host.empty()) {
        return host;
    }
    NATTraver::Address address(host.c_str(), 0);
    return address.isValid() ? std::string(address.getIp()) : host;
}

} // namespace

CP2PLinkThroughRelay::CP2PLinkThroughRelay(const char* deviceId, const P2PConfig& server,
                                           const LinkResultHandler& result, int mediaType, uint16_t localPort)
    : m_config(server), m_stateWord(kRelayInit), m_seq(0), m_agentSeq(0), m_bindTarget(),
      m_socket(new NATTraver::Socket(true)), m_deviceId(deviceId != nullptr ? deviceId : ""), m_localConfig(),
      m_peerConfig(), m_connection(), m_result(result), m_startTime(Infra::monotonicMilliseconds()),
      m_nextSendTime(m_startTime), m_interval(0), m_mediaType(mediaType), m_localPort(localPort),
      m_peerVersionKnown(false), m_agentKept(false), m_agentLetGo(false)
{
    m_bindTarget.port = 3478;
    m_bindTarget.timeoutMs = 10000;
    // Every relay attempt gets an id of its own: the id is the ICE agent's
    // only filter, and a fixed one would let attempts take each other's checks.
    NATTraver::IICEAgent::generateID(m_localConfig.localId, sizeof(m_localConfig.localId));
    m_channelClient.reset(new CP2PSDKChannelClient(m_socket));
    const LinkThroughLimits limits = getLinkThroughLimits();
    m_limitMs = limits.signallingMs;
    m_iceLimitMs = limits.relayIceMs;
}

CP2PLinkThroughRelay::~CP2PLinkThroughRelay()
{
    KORVEL_NAT_LOG(4, "[%p][%d] release CP2PLinkThroughRelay state[%s]!\n", static_cast<void*>(this), m_seq,
                   getRelayChannelStateName(getState()).c_str());
    // Its thread may be inside onIce with this object: stopped and joined
    // before the state word and the records go, and before the unbind uses
    // the socket it reads.
    m_iceAgent.reset();
    if (!m_agentKept) {
        unbind();
    }
    m_channelClient.reset();
    m_socket.reset();
}

int CP2PLinkThroughRelay::getState()
{
    Infra::CMutexGuard guard(m_mutex);
    return static_cast<int>(m_stateWord & kStateMask);
}

void CP2PLinkThroughRelay::setState(int state)
{
    Infra::CMutexGuard guard(m_mutex);
    m_stateWord = (m_stateWord & ~kStateMask) | (static_cast<uint32_t>(state) & kStateMask);
}

void CP2PLinkThroughRelay::setPeerVersion(const std::string& version)
{
    m_peerVersion = version;
    m_peerVersionKnown = true;
}

bool CP2PLinkThroughRelay::getRelaySvrAddr(RelayAgentInfo& out)
{
    const int state = getState();
    if (state == kRelayGetRelayFail || state <= kRelayGetRelayStart) {
        KORVEL_NAT_LOG(1, "CRelayChannel::getRelaySvrAddr error, check P2P server!\n");
        return false;
    }
    out = m_relayServer;
    return true;
}

bool CP2PLinkThroughRelay::getRelayAgentInfo(RelayAgentInfo& out) const
{
    if (m_agent.port == 0) {
        return false;
    }
    out = m_agent;
    return true;
}

bool CP2PLinkThroughRelay::getMappedAddress(RelayAgentInfo& out) const
{
    if (m_mappedAddress.port == 0) {
        return false;
    }
    out = m_mappedAddress;
    return true;
}

bool CP2PLinkThroughRelay::unbind()
{
    // The token alone tells that an agent was granted: a bind that timed out
    // puts the state back below kRelayAgentStart until the failure is
    // reported, and an attempt dropped in between still holds the agent.
    if (m_agentLetGo || m_agent.token.empty()) {
        return false;
    }
    m_agentLetGo = sendUnbind(m_agent.token);
    return m_agentLetGo;
}

bool CP2PLinkThroughRelay::sendUnbind(const std::string& token)
{
    if (!m_channelClient) {
        return false;
    }
    // A request of its own, beside the step's: the step's seq and resend
    // interval stay as they are.
    P2PRequest request;
    request.path = std::string(kRelayUnbind) + token; // no body: a KVGET
    const bool sent =
        m_channelClient->sendRequest(targetOf(m_relayServer.host, m_relayServer.port), request, true);
    m_pending[request.seq] = kRelayUnbind;
    return sent;
}

void CP2PLinkThroughRelay::onLateAgentAnswer(const P2PResponse& response)
{
    // A relay server that grants an agent to every copy of the request
    // answered a resend with one of its own: nothing would ever let that one
    // go. A server that knows the copy names the agent already taken.
    const auto token = response.body.find("Token");
    if (token == response.body.end()) {
        return;
    }
    RelayAgentInfo other;
    CP2PMessageParser::string2Token(token->second, other);
    if (other.token.empty() || other.token == m_agent.token) {
        return;
    }
    KORVEL_NAT_LOG(3, "relay agent granted twice, letting the unused one go\n");
    sendUnbind(other.token);
}

void CP2PLinkThroughRelay::heartbeat(uint64_t nowMs)
{
    if (getState() < kRelayIceStart && m_channelClient) {
        m_channelClient->recvResponse();
    }
    P2PResponse response;
    while (m_channelClient && m_channelClient->popResponse(response)) {
        onRelayResponse(response);
    }
    bool peerCandidates = false;
    int state = 0;
    {
        Infra::CMutexGuard guard(m_mutex);
        state = static_cast<int>(m_stateWord & kStateMask);
        peerCandidates = (m_stateWord & kPeerCandidateBit) != 0;
    }
    switch (state) {
    case kRelayInit:
        sendOnlineRelay(nowMs);
        break;
    case kRelayGetRelaySuccess:
        sendRelayAgent(nowMs);
        break;
    case kRelayAgentSuccess:
        sendBind(nowMs);
        break;
    case kRelayBound:
        onBindSucess(nowMs);
        break;
    case kRelayGetRelayStart:
        onWaitRelayConfig(nowMs);
        break;
    case kRelayAgentStart:
        onWaitAgentConfig(nowMs);
        break;
    case kRelayBindSent:
        onWaitStartInfo(nowMs);
        break;
    case kRelayIceWaitConfig:
        if (peerCandidates) {
            startIce();
        } else {
            onICEWaitConfig(nowMs);
        }
        break;
    case kRelayGetRelayFail:
    case kRelayAgentFail:
    case kRelayStunFail:
    case kRelayBindTokenFail:
    case kRelayIceFail:
        reportFailure(state);
        break;
    case kRelayIceSucess: {
        NATTraver::ConnectionInfo connection;
        {
            Infra::CMutexGuard guard(m_mutex);
            connection = m_connection;
        }
        LinkThroughInfo info =
            makeLinkRecord(m_deviceId, m_socket, connection, m_mediaType, m_localPort, m_peerVersion);
        m_result(kLinkSucceeded, &info, kLinkRelay);
        break;
    }
    default:
        break;
    }
}

void CP2PLinkThroughRelay::reportFailure(int state)
{
    KORVEL_NAT_LOG(2, "relay unvalid p2p channel state[%d:%s]\n", state,
                   getRelayChannelStateName(state).c_str());
    setState(kRelayIceFail);
    LinkThroughInfo info;
    info.localPort = m_localPort;
    m_result(kLinkFailed, &info, kLinkRelay);
}

P2PConfig CP2PLinkThroughRelay::targetOf(const std::string& host, int port) const
{
    P2PConfig target = m_config;
    target.serverAddress = host;
    target.serverPort = port;
    return target;
}

void CP2PLinkThroughRelay::send(const P2PConfig& target, P2PRequest& request, const char* pathWord,
                                int waitState, uint64_t nowMs)
{
    request.seq = m_seq;
    m_channelClient->sendRequest(target, request, true);
    m_seq = request.seq;
    m_pending[m_seq] = pathWord;
    setState(waitState);
    m_interval = nextResendInterval(m_interval);
    m_nextSendTime = nowMs + static_cast<uint64_t>(m_interval);
}

void CP2PLinkThroughRelay::sendOnlineRelay(uint64_t nowMs)
{
    P2PRequest request;
    request.path = kOnlineRelay;
    send(m_config, request, kOnlineRelay, kRelayGetRelayStart, nowMs);
}

void CP2PLinkThroughRelay::sendRelayAgent(uint64_t nowMs)
{
    P2PRequest request;
    request.path = kRelayAgent;
    send(targetOf(m_relayServer.host, m_relayServer.port), request, kRelayAgent, kRelayAgentStart, nowMs);
    m_agentSeq = m_seq;
}

void CP2PLinkThroughRelay::sendBind(uint64_t nowMs)
{
    P2PRequest request;
    request.path = std::string(kRelayStart) + m_agent.token;
    request.body["Client"] = m_mappedAddress.host + ":" + std::to_string(m_mappedAddress.port);
    send(targetOf(m_bindTarget.server, m_bindTarget.port), request, kRelayStart, kRelayBindSent, nowMs);
}

void CP2PLinkThroughRelay::addType(BodyMap& body) const
{
    if (m_mediaType != 0) {
        body["Type"] = m_mediaType == 1 ? "audio" : "video";
    }
}

void CP2PLinkThroughRelay::sendRelayChannel(uint64_t nowMs)
{
    P2PRequest request;
    request.path = kRelayChannel;
    request.deviceId = m_deviceId;
    CP2PMessageParser::buildAgentAddr(m_agent.host, m_agent.port, request.body);
    addType(request.body);
    send(m_config, request, kRelayChannel, kRelayIceWaitConfig, nowMs);
}

void CP2PLinkThroughRelay::sendP2PChannel(uint64_t nowMs)
{
    P2PRequest request;
    request.path = kP2PChannel;
    request.deviceId = m_deviceId;
    CP2PMessageParser::buildPubAddr(m_localConfig, m_agent.host, m_agent.port, request.body);
    addType(request.body);
    send(m_config, request, kP2PChannel, kRelayIceWaitConfig, nowMs);
}

void CP2PLinkThroughRelay::waitAnswer(uint64_t nowMs, int resendState, int failState, int level,
                                      const char* timeoutText)
{
    const int next = answerWaitStep(nowMs, m_nextSendTime, m_startTime + m_limitMs, resendState, failState,
                                    level, timeoutText);
    if (next >= 0) {
        setState(next);
    }
}

void CP2PLinkThroughRelay::onWaitRelayConfig(uint64_t nowMs)
{
    waitAnswer(nowMs, kRelayInit, kRelayGetRelayFail, 2, "wait relay config timeout!!!\n");
}

void CP2PLinkThroughRelay::onWaitAgentConfig(uint64_t nowMs)
{
    waitAnswer(nowMs, kRelayGetRelaySuccess, kRelayAgentFail, 2, "wait relay agent timeout!!!\n");
}

void CP2PLinkThroughRelay::onWaitStartInfo(uint64_t nowMs)
{
    waitAnswer(nowMs, kRelayAgentSuccess, kRelayGetRelayFail, 1, "wait relay start config timeout!!!\n");
}

void CP2PLinkThroughRelay::onICEWaitConfig(uint64_t nowMs)
{
    waitAnswer(nowMs, kRelayBound, kRelayIceFail, 1, "relay bind token timeout!!!\n");
}

void CP2PLinkThroughRelay::onBindSucess(uint64_t nowMs)
{
    if (nowMs >= m_startTime + m_limitMs) {
        KORVEL_NAT_LOG(2, "onBindSucess timeout!!!\n");
        setState(kRelayIceFail);
        return;
    }
    if (!m_peerVersionKnown) {
        return; // the version comes with the direct attempt's answer
    }
    if (!m_peerVersion.empty()) {
        KORVEL_NAT_LOG(4, "peer version:%s, we use relay-channel to link!\n", m_peerVersion.c_str());
        sendRelayChannel(nowMs);
    } else {
        KORVEL_NAT_LOG(4, "peer version is empty, we use p2p-channel to link!\n");
        sendP2PChannel(nowMs);
    }
}

bool CP2PLinkThroughRelay::setRelayAgentInfo(const RelayAgentInfo& agent)
{
    m_agent = agent;
    KORVEL_NAT_LOG(4, "CRelayChannel::setRelayAgentInfo [addr:%s:%u]\n", m_agent.host.c_str(),
                   static_cast<unsigned>(m_agent.port));
    return true;
}

bool CP2PLinkThroughRelay::onRelayResponse(const P2PResponse& response)
{
    const auto found = m_pending.find(response.seq);
    const std::string path = found != m_pending.end() ? found->second : std::string();
    const int state = getState();
    const int status = response.status;
    const char* reason = response.reason.c_str();
    auto bodyValue = [&response](const char* key) {
        const auto it = response.body.find(key);
        return it != response.body.end() ? it->second : std::string();
    };
    if (path == kOnlineRelay) {
        if (status == 200 && state < kRelayGetRelaySuccess) {
            m_seq = 0;
            m_interval = 0;
            RelayAgentInfo server = m_relayServer;
            if (CP2PMessageParser::string2HostPort(bodyValue("Address"), server)) {
                server.host = resolvedHost(server.host);
                m_relayServer = server;
            }
            setState(kRelayGetRelaySuccess);
        } else if (status == 401) {
            setState(kRelayInit);
        } else if (status != 200) {
            KORVEL_NAT_LOG(1, "resp code:[%d][%s]\n", status, reason);
            setState(kRelayGetRelayFail);
        }
    } else if (path == kRelayAgent) {
        if (status == 200 && state < kRelayAgentSuccess) {
            m_seq = 0;
            m_interval = 0;
            RelayAgentInfo agent;
            CP2PMessageParser::string2HostPort(bodyValue("Agent"), agent);
            CP2PMessageParser::string2Token(bodyValue("Token"), agent);
            agent.host = resolvedHost(agent.host);
            if (agent.host.size() >= sizeof(m_bindTarget.server)) {
                // The bind target holds 127 characters; a longer host would be cut into another.
                KORVEL_NAT_LOG(1, "resp code:[%d][%s]\n", status, "agent address too long");
                // The agent was granted all the same: let go now, as this attempt
                // cannot use it. Its token is kept as the agent's, so that a copy's
                // answer naming it is not let go a second time, nor by the destructor.
                m_agent.token = agent.token;
                unbind();
                setState(kRelayAgentFail);
            } else {
                setRelayAgentInfo(agent);
                std::memcpy(m_bindTarget.server, agent.host.c_str(), agent.host.size() + 1);
                m_bindTarget.port = agent.port;
                setState(kRelayAgentSuccess);
            }
        } else if (status == 401) {
            setState(kRelayGetRelaySuccess);
        } else if (status != 200) {
            KORVEL_NAT_LOG(1, "resp code:[%d][%s]\n", status, reason);
            setState(kRelayAgentFail);
        }
    } else if (path == kRelayStart) {
        KORVEL_NAT_LOG(4, "%s resp code: %d\n", kRelayStart, status);
        if (status == 200 && state < kRelayBound) {
            m_seq = 0;
            m_interval = 0;
            setState(kRelayBound);
        } else if (status == 401) {
            setState(kRelayAgentSuccess);
        } else if (status != 200) {
            KORVEL_NAT_LOG(1, "resp code:[%d][%s]\n", status, reason);
            setState(kRelayAgentFail);
        }
    } else if (path == kP2PChannel) {
        if (status == 100) {
            return true; // the final answer will still find its entry
        }
        if (status == 200) {
            NATTraver::IceAgentConfig peer{};
            if (!CP2PMessageParser::parseCandidateAddr(response.body, peer)) {
                return false;
            }
            Infra::CMutexGuard guard(m_mutex);
            m_peerConfig = peer;
            m_stateWord |= kPeerCandidateBit;
        } else if (status == 401) {
            setState(kRelayBound);
        } else {
            KORVEL_NAT_LOG(1, "resp code:[%d][%s]\n", status, reason);
            setState(kRelayAgentFail);
        }
    } else if (path == kRelayChannel) {
        KORVEL_NAT_LOG(4, "Relay Channel Response!\n");
        if (status == 100) {
            return true;
        }
        if (status == 200) {
            std::string ip;
            uint16_t port = 0;
            linkSocketAddress(*m_socket, ip, port);
            Infra::CMutexGuard guard(m_mutex);
            setLinkCandidate(m_connection.remote, m_agent.host.c_str(), m_agent.port);
            setLinkCandidate(m_connection.local, ip.c_str(), port);
            m_stateWord = (m_stateWord & ~kStateMask) | kRelayIceSucess;
        } else if (status == 401) {
            setState(kRelayBound);
        } else {
            KORVEL_NAT_LOG(1, "resp code:[%d][%s]\n", status, reason);
            setState(kRelayAgentFail);
        }
    } else if (path == kRelayUnbind) {
        KORVEL_NAT_LOG(4, "%s resp code: %d\n", kRelayUnbind, status);
    } else {
        KORVEL_NAT_LOG(2, "recv retran message, [%d, %s]!\n", status, reason);
        if (status == 200 && m_agentSeq != 0 && response.seq == m_agentSeq) {
            onLateAgentAnswer(response);
        }
    }
    if (found != m_pending.end()) {
        m_pending.erase(found);
    }
    return true;
}

void CP2PLinkThroughRelay::startIce()
{
    m_iceAgent =
        createLinkComponent<NATTraver::IICEAgent>("CRelayChannel::startIce create ice agent failed\n");
    if (!m_iceAgent) {
        setState(kRelayIceFail);
        return;
    }
    NATTraver::IceAgentConfig config;
    {
        Infra::CMutexGuard guard(m_mutex);
        m_peerConfig.socket = m_socket->getFd();
        std::memcpy(m_peerConfig.localId, m_localConfig.localId, sizeof(m_peerConfig.localId));
        m_peerConfig.timeoutMs = m_iceLimitMs;
        for (int i = 0; i < m_peerConfig.count; ++i) {
            m_peerConfig.entries[i].portLow = m_peerConfig.entries[i].port;
            m_peerConfig.entries[i].portHigh = m_peerConfig.entries[i].port;
        }
        config = m_peerConfig;
    }
    m_iceAgent->setConfig(&config);
    m_iceAgent->setConnInfoHandler(NATTraver::ConnectionInfoHandler(&CP2PLinkThroughRelay::onIce, this),
                                   this);
    setState(kRelayIceStart);
    if (!m_iceAgent->startConnectCheck()) {
        setState(kRelayIceFail);
        KORVEL_NAT_LOG(1, "CRelayChannel::startIce start ice fail!\n");
    }
}

NATTraver::IceAgentConfig CP2PLinkThroughRelay::iceCheckConfig()
{
    Infra::CMutexGuard guard(m_mutex);
    return m_peerConfig;
}

void CP2PLinkThroughRelay::onIce(int result, NATTraver::ConnectionInfo* info, void*)
{
    if (!acceptIceReport(result, info, *m_socket, "CRelayChannel::onIce ICE check fail!\n",
                         "CRelayChannel::onIce ICE check sucess!\n")) {
        setState(kRelayIceFail);
        return;
    }
    Infra::CMutexGuard guard(m_mutex);
    m_connection = *info;
    m_stateWord = (m_stateWord & ~kStateMask) | kRelayIceSucess;
}

} // namespace Korvel::Tou
