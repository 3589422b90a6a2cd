#include "korvel/tou/linkthrough/P2PLinkThroughServer.h"

#include <cstdlib>

#include "LinkComponents.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "korvel/tou/channel/StateNames.h"

namespace Korvel::Tou {

namespace {

constexpr const char* kVersion = "5.0.0";

} // namespace

CP2PLinkThroughServer::CP2PLinkThroughServer(const Memory::TSharedPtr<CProxyP2PClient>& owner,
                                             const char* deviceId, const LinkResultHandler& result,
                                             bool portGuess, int mediaType, int seq)
    : CP2PLinkThrough(owner, modeStun, deviceId, result, mediaType, seq, portGuess, 0), m_linkType(kLinkP2P)
{
}

CP2PLinkThroughServer::~CP2PLinkThroughServer() = default;

bool CP2PLinkThroughServer::heartbeat()
{
    return heartbeat(Infra::monotonicMilliseconds());
}

bool CP2PLinkThroughServer::heartbeat(uint64_t now)
{
    const int state = getState();
    if (state != kDirectIceSucess && state != kDirectStunFail && now > m_startTime + kDeadlineMs) {
        KORVEL_NAT_LOG(1, "link seq[%d] ended at its deadline in state[%d:%s]\n", m_seq, state,
                       getDirectChannelStateName(state).c_str());
        return false;
    }
    switch (state) {
    case kDirectInit:
        if (isStunConfigSet()) {
            startStun(!m_peerVersion.empty());
        } else {
            setState(kDirectWaitStun);
        }
        return true;
    case kDirectWaitStun:
    case kDirectStunStart:
    case kDirectIceStart:
        return true;
    case kDirectStunSucess:
        onChannelStateStunSucess();
        return true;
    case kDirectStunFail:
        if (m_owner) {
            m_owner->sendResponse(m_seq, 500, "Stun Fail");
        }
        return false;
    case kDirectIceSucess: {
        KORVEL_NAT_LOG(4, "P2P channel ICE success!\n");
        LinkThroughInfo info = successInfo();
        if (!m_result.empty()) {
            m_result(kLinkSucceeded, &info, m_linkType);
        }
        return false;
    }
    default:
        KORVEL_NAT_LOG(1, "state[%d:%s]\n", state, getDirectChannelStateName(state).c_str());
        return false;
    }
}

void CP2PLinkThroughServer::onChannelStateStunSucess()
{
    NATTraver::IceAgentConfig local{};
    if (!getCandidateAddr(local)) {
        setState(kDirectIceFail);
        return;
    }
    std::set<std::string> inverted;
    if (!invertedLocalIps(inverted)) {
        return;
    }
    P2PResponse answer;
    answer.seq = m_seq;
    answer.status = 200;
    answer.reason = "Server Nat Info!";
    answer.body["IpEncrpt"] = "true";
    answer.body["version"] = kVersion;
    CP2PMessageParser::buildCandidateAddr(local, inverted, answer.body, CP2PMessageParser::kMaxLocalAddr);
    if (m_owner) {
        m_owner->sendResponse(answer, Memory::TSharedPtr<NATTraver::Socket>(), nullptr);
    }
    startIce(!m_peerVersion.empty());
}

void CP2PLinkThroughServer::completeToward(const std::string& ip, uint16_t port)
{
    widenLinkSocketBuffers(*m_socket);
    std::string ownIp;
    uint16_t ownPort = 0;
    ownAddress(ownIp, ownPort);
    Infra::CMutexGuard guard(m_mutex);
    setLinkCandidate(m_connection.local, ownIp.c_str(), ownPort);
    setLinkCandidate(m_connection.remote, ip.c_str(), port);
    m_stateWord = (m_stateWord & ~0xFFu) | kDirectIceSucess;
}

void CP2PLinkThroughServer::setRelayAgentAddr(const NATTraver::Address& agent)
{
    m_linkType = kLinkRelay;
    P2PResponse answer;
    answer.seq = m_seq;
    answer.status = 200;
    answer.reason = "Server Nat Info!";
    answer.body["version"] = kVersion;
    // From the link's socket, so the agent learns the address it relays to;
    // kept with that socket should the request come again.
    if (m_owner) {
        m_owner->sendResponse(answer, m_socket, &agent);
    }
    KORVEL_NAT_LOG(4, "ProxyServer RelayChannel Sunccess!\n");
    const std::string ip = agent.getIp();
    completeToward(ip, agent.getPort());
}

void CP2PLinkThroughServer::acceptLocalChannel(const P2PRequest& request)
{
    m_linkType = kLinkLocal;
    const auto ip = request.body.find("ClientIP");
    const auto port = request.body.find("ClientPort");
    long portValue = 0;
    if (port != request.body.end()) {
        char* end = nullptr;
        portValue = std::strtol(port->second.c_str(), &end, 10);
        if (end == port->second.c_str() || *end != '\0') {
            portValue = 0;
        }
    }
    if (ip == request.body.end() || portValue < 1 || portValue > 65535) {
        KORVEL_NAT_LOG(1, "local channel request without the client's address\n");
        setState(kDirectIceFail);
        return;
    }
    const NATTraver::Address client(ip->second.c_str(), static_cast<uint16_t>(portValue));
    if (!client.isValid()) {
        setState(kDirectIceFail);
        return;
    }
    P2PResponse answer;
    answer.seq = 0;
    answer.status = 200;
    answer.reason = "OK";
    if (m_owner) {
        m_owner->sendResponse(answer, m_socket, &client);
    }
    completeToward(ip->second, static_cast<uint16_t>(portValue));
}

} // namespace Korvel::Tou
