#include "korvel/tou/linkthrough/LinkThroughServerImpl.h"

#include <cstdio>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/linkthrough/P2PLinkThroughServer.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"
#include "korvel/tou/channel/ProxyServerConfig.h"

namespace Korvel::Tou {

namespace {

int mediaTypeOf(const BodyMap& body)
{
    const auto type = body.find("Type");
    if (type == body.end()) {
        return 0;
    }
    if (type->second == "audio") {
        return 1;
    }
    return type->second == "video" ? 2 : 0;
}

std::string bodyValue(const BodyMap& body, const char* key)
{
    const auto it = body.find(key);
    return it != body.end() ? it->second : std::string();
}

} // namespace

CLinkThroughServerImpl::CLinkThroughServerImpl(const char* serverAddress, uint16_t serverPort,
                                               const char* passwordKey, const char* deviceId,
                                               const LinkResultHandler& result,
                                               const Memory::TSharedPtr<CProxyServerConfig>& options)
    : Infra::CThread("Link Through Server", 64), m_proxyState(2),
      m_client(new CProxyP2PClient(CProxyP2PClient::roleDevice)), m_result(result), m_stunConfig(),
      m_deviceId(deviceId != nullptr ? deviceId : ""), m_portGuess(true)
{
    m_config.serverAddress = serverAddress != nullptr ? serverAddress : "";
    m_config.serverPort = serverPort;
    m_config.passwordKey = passwordKey != nullptr ? passwordKey : "";
    m_client->startDevice(m_config, m_deviceId.c_str(), options);
    m_client->login();
    m_stunConfig.socket = 0;
    std::snprintf(m_stunConfig.server, sizeof(m_stunConfig.server), "%s", m_config.serverAddress.c_str());
    m_stunConfig.port = serverPort != 0 ? serverPort : 3478;
    m_stunConfig.async = false;
    m_stunConfig.timeoutMs = 10000;
    m_stunConfig.userData = nullptr;
    m_stunConfig.invert = false;
    CreateThread();
}

CLinkThroughServerImpl::~CLinkThroughServerImpl()
{
    m_client->logout();
    DestroyThread();
    std::list<Memory::TSharedPtr<CP2PLinkThroughServer>> links;
    {
        Infra::CMutexGuard guard(m_lock);
        links.swap(m_links);
    }
    links.clear();
    m_client.reset();
}

bool CLinkThroughServerImpl::setProxyOption(unsigned int option, int value)
{
    if (option != CProxyServerConfig::optionPortGuess) {
        KORVEL_NAT_LOG(1, "Invalid option[%u].\r\n", option);
        return false;
    }
    m_portGuess = value != 0;
    KORVEL_NAT_LOG(4, "set proxy option[PortGuess] value[%d]\r\n", value);
    return true;
}

int CLinkThroughServerImpl::getProxyOption(unsigned int option)
{
    if (option != CProxyServerConfig::optionPortGuess) {
        KORVEL_NAT_LOG(1, "Invalid option[%u].\r\n", option);
        return -1;
    }
    return m_portGuess ? 1 : 0;
}

int CLinkThroughServerImpl::getState()
{
    switch (m_client->getState()) {
    case CProxyP2PClient::stateUnauthorized:
        m_proxyState = 0;
        break;
    case CProxyP2PClient::stateForbidden:
        m_proxyState = 1;
        break;
    case CProxyP2PClient::stateOnline:
        m_proxyState = 3;
        break;
    default:
        m_proxyState = 2;
        break;
    }
    return m_proxyState;
}

int CLinkThroughServerImpl::getLinkCount()
{
    Infra::CMutexGuard guard(m_lock);
    return static_cast<int>(m_links.size());
}

bool CLinkThroughServerImpl::setDeviceInfo(const char* info)
{
    return m_client->setDeviceInfo(info);
}

void CLinkThroughServerImpl::threadProc()
{
    while (keepRunning()) {
        dealP2PMessage();
        stepLinks();
        Infra::CThread::sleep(kStepMs);
    }
}

void CLinkThroughServerImpl::dealP2PMessage()
{
    if (m_client->getState() == CProxyP2PClient::stateInit) {
        return;
    }
    P2PRequest request;
    while (m_client->popRequest(request)) {
        if (request.path == "p2p-channel") {
            onP2PChannelHandler(request);
        } else if (request.path == "relay-channel") {
            KORVEL_NAT_LOG(4, "ProxyServer Recv Relay Channel Request!\n");
            onRelayChannelHandler(request);
        } else if (request.path == "local-channel") {
            KORVEL_NAT_LOG(4, "ProxyServer Recv Local Channel Request!\n");
            onLocalChannelHandler(request);
        } else {
            KORVEL_NAT_LOG(1, "unkown p2p message type:[%s]\n", request.path.c_str());
        }
        request = P2PRequest();
    }
    P2PResponse response;
    while (m_client->popResponse(response)) {
        KORVEL_NAT_LOG(1, "unkown response:[%d:%s]\n", response.status, response.reason.c_str());
    }
}

void CLinkThroughServerImpl::stepLinks()
{
    std::list<Memory::TSharedPtr<CP2PLinkThroughServer>> finished;
    {
        Infra::CMutexGuard guard(m_lock);
        for (auto it = m_links.begin(); it != m_links.end();) {
            if (!(*it)->heartbeat()) {
                finished.push_back(*it);
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock: a link's destructor joins its STUN and ICE threads.
    finished.clear();
}

void CLinkThroughServerImpl::addLink(const Memory::TSharedPtr<CP2PLinkThroughServer>& link)
{
    Infra::CMutexGuard guard(m_lock);
    m_links.push_back(link);
}

void CLinkThroughServerImpl::onP2PChannelHandler(const P2PRequest& request)
{
    NATTraver::IceAgentConfig peer{};
    if (!CP2PMessageParser::parseCandidateAddr(request.body, peer)) {
        return;
    }
    CP2PLinkThrough::decodeLocalCandidates(request.body, peer);
    const int mediaType = mediaTypeOf(request.body);
    const std::string version = bodyValue(request.body, "version");
    if (!version.empty()) {
        KORVEL_NAT_LOG(4, "ProxyChannel find client version:%s\n", version.c_str());
    }
    Memory::TSharedPtr<CP2PLinkThroughServer> link(new CP2PLinkThroughServer(
        m_client, m_deviceId.c_str(), m_result, m_portGuess, mediaType, request.seq));
    KORVEL_NAT_LOG(4, "P2P create P2PLinkThroughServerPtr[%p]\r\n", static_cast<void*>(link.rawPointer()));
    if (!version.empty()) {
        link->setPeerVersion(version);
    }
    m_client->sendResponse(request.seq, 100, "Trying");
    link->setStunConfig(m_stunConfig);
    link->setPeerCandidateAddr(peer);
    addLink(link);
}

void CLinkThroughServerImpl::onRelayChannelHandler(const P2PRequest& request)
{
    RelayAgentInfo agent;
    if (!CP2PMessageParser::string2HostPort(bodyValue(request.body, "agentAddr"), agent)) {
        KORVEL_NAT_LOG(1, "relay channel request without agentAddr\n");
        return;
    }
    KORVEL_NAT_LOG(4, "RelayChannel AgentAddr[%s:%d]\n", agent.host.c_str(), agent.port);
    const NATTraver::Address agentAddress(agent.host.c_str(), static_cast<uint16_t>(agent.port));
    if (!agentAddress.isValid()) {
        // A link toward no agent would report a working relay path that
        // carries nothing: the request goes unanswered instead.
        KORVEL_NAT_LOG(1, "relay channel request without agentAddr\n");
        return;
    }
    Memory::TSharedPtr<CP2PLinkThroughServer> link(new CP2PLinkThroughServer(
        m_client, m_deviceId.c_str(), m_result, m_portGuess, mediaTypeOf(request.body), request.seq));
    KORVEL_NAT_LOG(4, "Relay create P2PLinkThroughServerPtr[%p]\r\n", static_cast<void*>(link.rawPointer()));
    link->setRelayAgentAddr(agentAddress);
    addLink(link);
}

bool CLinkThroughServerImpl::admitLocalRequest(const P2PRequest& request)
{
    const uint64_t now = Infra::monotonicMilliseconds();
    for (auto it = m_localSenders.begin(); it != m_localSenders.end();) {
        it = now >= it->second + kLocalRepeatMs ? m_localSenders.erase(it) : std::next(it);
    }
    const std::string sender =
        bodyValue(request.body, "ClientIP") + ":" + bodyValue(request.body, "ClientPort");
    if (m_localSenders.count(sender) != 0) {
        KORVEL_NAT_LOG(4, "local channel request from %s again, no new link\n", sender.c_str());
        return false;
    }
    size_t running = 0;
    {
        Infra::CMutexGuard guard(m_lock);
        for (const auto& link : m_links) {
            running += link->getLinkType() == kLinkLocal ? 1 : 0;
        }
    }
    if (running >= kMaxLocalLinks) {
        KORVEL_NAT_LOG(2, "local channel request from %s refused: %zu local links run\n", sender.c_str(),
                       running);
        return false;
    }
    m_localSenders[sender] = now;
    return true;
}

void CLinkThroughServerImpl::onLocalChannelHandler(const P2PRequest& request)
{
    if (!admitLocalRequest(request)) {
        return;
    }
    Memory::TSharedPtr<CP2PLinkThroughServer> link(
        new CP2PLinkThroughServer(m_client, m_deviceId.c_str(), m_result, m_portGuess, 0, request.seq));
    KORVEL_NAT_LOG(4, "Local create P2PLinkThroughServerPtr[%p]\r\n", static_cast<void*>(link.rawPointer()));
    link->acceptLocalChannel(request);
    addLink(link);
}

} // namespace Korvel::Tou
