#include "korvel/tou/linkthrough/P2PLinkThrough.h"

#include <algorithm>
#include <cstring>

#include "LinkComponents.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/nattraver/iceagent/IceAgent.h"
#include "korvel/nattraver/stunclient/StunClient.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"
#include "korvel/tou/channel/StateNames.h"
#include "korvel/utils/TextCopy.h"

namespace Korvel::Tou {

namespace {

constexpr uint32_t kStateMask = 0xFF;
constexpr int kMaxPort = 65535;

} // namespace

CP2PLinkThrough::CP2PLinkThrough(const Memory::TSharedPtr<CProxyP2PClient>& owner, int mode,
                                 const char* deviceId, const LinkResultHandler& result, int mediaType,
                                 int seq, bool portGuess, uint16_t localPort)
    : m_owner(owner), m_deviceId(deviceId != nullptr ? deviceId : ""), m_socket(new NATTraver::Socket(true)),
      m_startTime(Infra::monotonicMilliseconds()), m_connection(), m_result(result), m_mediaType(mediaType),
      m_seq(seq), m_localPort(localPort), m_mode(mode), m_stateWord(kDirectInit), m_stunConfig(),
      m_localConfig(), m_peerConfig(), m_portGuess(portGuess),
      m_socketOnlyIceMs(getLinkThroughLimits().directIceMs)
{
    NATTraver::Address any("0.0.0.0", 0);
    m_socket->bind(any);
    NATTraver::Address::getLocalIP(m_localIps);
    m_stunConfig.socket = 0;
    m_stunConfig.port = 3478;
    m_stunConfig.async = false;
    m_stunConfig.timeoutMs = 10000;
    m_stunConfig.invert = false;
    m_stunConfig.userData = nullptr;
    NATTraver::CStunClient::CFactory::instance();
    NATTraver::CICEAgent::CFactory::instance();
}

CP2PLinkThrough::~CP2PLinkThrough()
{
    KORVEL_NAT_LOG(4, "[%p][%u]release CP2PLinkThrough state[%s]! localPort:%d\n", static_cast<void*>(this),
                   static_cast<unsigned>(m_seq), getDirectChannelStateName(getState()).c_str(), m_localPort);
    // Their threads may be inside onIce or onStun with this object: releasing
    // them stops and joins those threads before the state word and the
    // records they write go.
    m_iceAgent.reset();
    m_stunClient.reset();
}

bool CP2PLinkThrough::setStunConfig(const NATTraver::StunClientConfig& config)
{
    Infra::CMutexGuard guard(m_mutex);
    m_stunConfig = config;
    m_stunConfig.server[sizeof(m_stunConfig.server) - 1] = '\0';
    m_stateWord = (m_stateWord & kPeerCandidateBit) | kStunConfigBit | kDirectInit;
    return true;
}

int CP2PLinkThrough::getState()
{
    Infra::CMutexGuard guard(m_mutex);
    return static_cast<int>(m_stateWord & kStateMask);
}

void CP2PLinkThrough::setState(uint32_t value)
{
    Infra::CMutexGuard guard(m_mutex);
    if (value < 255) {
        m_stateWord = (m_stateWord & ~kStateMask) | value;
    } else {
        m_stateWord |= value;
    }
}

bool CP2PLinkThrough::isStunConfigSet()
{
    Infra::CMutexGuard guard(m_mutex);
    return (m_stateWord & kStunConfigBit) != 0;
}

bool CP2PLinkThrough::hasPeerCandidate()
{
    Infra::CMutexGuard guard(m_mutex);
    return (m_stateWord & kPeerCandidateBit) != 0;
}

void CP2PLinkThrough::ownAddress(std::string& ip, uint16_t& port)
{
    linkSocketAddress(*m_socket, ip, port);
}

bool CP2PLinkThrough::invertedLocalIps(std::set<std::string>& out)
{
    if (m_localIps.empty()) {
        NATTraver::Address::getLocalIP(m_localIps);
        if (m_localIps.empty()) {
            KORVEL_NAT_LOG(1, "get localIP failed\n");
            setState(kDirectIceFail);
            return false;
        }
    }
    for (const std::string& ip : m_localIps) {
        const std::string text = CP2PMessageParser::invertIpText(ip);
        if (!text.empty()) {
            out.insert(text);
        }
    }
    return true;
}

int CP2PLinkThrough::decodeLocalCandidates(const BodyMap& body, NATTraver::IceAgentConfig& peer)
{
    const auto encrypted = body.find("IpEncrpt");
    const auto local = body.find("LocalAddr");
    if (encrypted == body.end() || encrypted->second != "true" || local == body.end()) {
        return 0;
    }
    const std::string hosts = local->second.substr(0, local->second.rfind(':'));
    const int listed = static_cast<int>(std::count(hosts.begin(), hosts.end(), ',')) + 1;
    const int n = std::min({listed, static_cast<int>(CP2PMessageParser::kMaxLocalAddr), peer.count});
    int decoded = 0;
    for (int i = 0; i < n; ++i) {
        const std::string plain = CP2PMessageParser::invertIpText(peer.entries[i].host);
        if (!plain.empty()) {
            setLinkCandidate(peer.entries[i], plain.c_str(), peer.entries[i].port);
            ++decoded;
        }
    }
    return decoded;
}

bool CP2PLinkThrough::startStun(bool invert)
{
    if (!isStunConfigSet()) {
        return false;
    }
    if (m_mode == modeSocketOnly) {
        takeLocalCandidates(nullptr);
        return true;
    }
    if (!makeComponent(m_stunClient, "create stun client failed\n", kDirectStunFail)) {
        return false;
    }
    NATTraver::StunClientConfig config;
    {
        Infra::CMutexGuard guard(m_mutex);
        m_stunConfig.socket = m_socket->getFd();
        m_stunConfig.timeoutMs = kStunTimeoutMs;
        m_stunConfig.async = true;
        m_stunConfig.handler = NATTraver::StunResultHandler(&CP2PLinkThrough::onStun, this);
        m_stunConfig.userData = this;
        m_stunConfig.invert = invert;
        config = m_stunConfig;
    }
    m_stunClient->setConfig(&config);
    setState(kDirectStunStart);
    m_stunClient->sendBindingRequest();
    return true;
}

void CP2PLinkThrough::onStun(int ok, NATTraver::MappedAddress* mapped, void*)
{
    if (ok == 0 || mapped == nullptr) {
        KORVEL_NAT_LOG(2, "STUN check FAIL!\n");
        setState(kDirectStunFail);
        return;
    }
    KORVEL_NAT_LOG(4, "STUN check sucess!\n");
    takeLocalCandidates(mapped);
}

void CP2PLinkThrough::takeLocalCandidates(const NATTraver::MappedAddress* mapped)
{
    std::string ip;
    uint16_t port = 0;
    ownAddress(ip, port);
    Infra::CMutexGuard guard(m_mutex);
    setLinkCandidate(m_localConfig.entries[0], ip.c_str(), port);
    m_localConfig.count = 1;
    if (mapped != nullptr) {
        setLinkCandidate(m_localConfig.entries[1], mapped->host, mapped->port, sizeof(mapped->host));
        m_localConfig.count = 2;
        m_localConfig.timeoutMs = kLocalIceTimeoutMs;
    }
    m_localConfig.socket = m_socket->getFd();
    NATTraver::IICEAgent::generateID(m_localConfig.localId, sizeof(m_localConfig.localId));
    m_stateWord = (m_stateWord & ~kStateMask) | kDirectStunSucess;
}

template <class T>
bool CP2PLinkThrough::makeComponent(Component::TComPtr<T>& holder, const char* failureLine,
                                    uint32_t failState)
{
    holder = createLinkComponent<T>(failureLine);
    if (!holder) {
        setState(failState);
        return false;
    }
    return true;
}

bool CP2PLinkThrough::getCandidateAddr(NATTraver::IceAgentConfig& out)
{
    Infra::CMutexGuard guard(m_mutex);
    const int state = static_cast<int>(m_stateWord & kStateMask);
    if (state == kDirectStunFail || state <= kDirectStunStart) {
        KORVEL_NAT_LOG(1, "get nat info error, check stun server!\n");
        return false;
    }
    out = m_localConfig;
    return true;
}

bool CP2PLinkThrough::setPeerCandidateAddr(const NATTraver::IceAgentConfig& peer)
{
    Infra::CMutexGuard guard(m_mutex);
    m_peerConfig = peer;
    m_peerConfig.count = std::clamp(m_peerConfig.count, 0, NATTraver::kIceMaxCandidates);
    for (NATTraver::IceCandidate& entry : m_peerConfig.entries) {
        entry.host[sizeof(entry.host) - 1] = '\0';
    }
    m_stateWord |= kPeerCandidateBit;
    return true;
}

bool CP2PLinkThrough::startIce(bool invert)
{
    if (!hasPeerCandidate()) {
        return false;
    }
    m_stunClient.reset();
    if (!makeComponent(m_iceAgent, "create ice agent failed\n", kDirectIceFail)) {
        return false;
    }
    NATTraver::IceAgentConfig config;
    {
        Infra::CMutexGuard guard(m_mutex);
        m_peerConfig.socket = m_socket->getFd();
        m_peerConfig.timeoutMs = m_mode == modeSocketOnly ? m_socketOnlyIceMs : kStunModeIceTimeoutMs;
        std::memcpy(m_peerConfig.localId, m_localConfig.localId, sizeof(m_peerConfig.localId));
        for (int i = 0; i < m_peerConfig.count; ++i) {
            NATTraver::IceCandidate& entry = m_peerConfig.entries[i];
            entry.portLow = entry.port;
            entry.portHigh = entry.port;
            if (m_portGuess && i == m_peerConfig.count - 1) {
                // The last entry is the peer's public address; a symmetric NAT
                // usually gives the next session one of the ports just above.
                entry.portHigh = std::min(entry.port + kGuessPortSpan, kMaxPort);
                KORVEL_NAT_LOG(4, "trying to do guess port from [%d] to [%d]\n", entry.portLow,
                               entry.portHigh);
            }
        }
        config = m_peerConfig;
    }
    m_iceAgent->setConfig(&config);
    m_iceAgent->setConnInfoHandler(NATTraver::ConnectionInfoHandler(&CP2PLinkThrough::onIce, this), this);
    setState(kDirectIceStart);
    if (invert) {
        m_iceAgent->setInvertMode();
    }
    if (!m_iceAgent->startConnectCheck()) {
        setState(kDirectIceFail);
        KORVEL_NAT_LOG(1, "start ice fail!\n");
        return false;
    }
    return true;
}

void CP2PLinkThrough::onIce(int ok, NATTraver::ConnectionInfo* info, void*)
{
    if (!acceptIceReport(ok, info, *m_socket, "ICE check fail!\n", "ICE check sucess!\n")) {
        setState(kDirectIceFail);
        return;
    }
    Infra::CMutexGuard guard(m_mutex);
    m_connection = *info;
    m_stateWord = (m_stateWord & ~kStateMask) | kDirectIceSucess;
}

LinkThroughInfo CP2PLinkThrough::successInfo()
{
    NATTraver::ConnectionInfo connection;
    {
        Infra::CMutexGuard guard(m_mutex);
        connection = m_connection;
    }
    return makeLinkRecord(m_deviceId, m_socket, connection, m_mediaType, m_localPort, m_peerVersion);
}

LinkThroughInfo CP2PLinkThrough::failureInfo() const
{
    LinkThroughInfo info;
    info.localPort = m_localPort;
    return info;
}

void CP2PLinkThrough::getRemoteInfo(PtcpRemoteInfo& out)
{
    Infra::CMutexGuard guard(m_mutex);
    Utils::copyText(out.deviceId, m_deviceId.c_str());
    Utils::copyText(out.remoteAddress, m_connection.remote.host);
    out.remotePort = uint16_t(m_connection.remote.port);
}

} // namespace Korvel::Tou
