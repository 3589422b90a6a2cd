#include "korvel/tou/linkthrough/LinkThroughClientImpl.h"

#include <cstring>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/nattraver/StunClientConfig.h"
#include "korvel/tou/linkthrough/P2PLinkThroughClient.h"
#include "korvel/tou/linkthrough/P2PLinkThroughLocal.h"
#include "korvel/tou/linkthrough/P2PLinkThroughRelay.h"
#include "korvel/tou/channel/ProxyClientConfig.h"

namespace Korvel::Tou {

namespace {

bool optionOn(CProxyClientConfig* options, int option)
{
    return options != nullptr && options->getConfig(option) > 0;
}

} // namespace

CLinkThroughClientImpl::CLinkThroughClientImpl(const Memory::TSharedPtr<CProxyP2PClient>& p2p,
                                               const P2PConfig& server, CProxyClientConfig* options,
                                               const char* deviceId, uint16_t localPort, int mediaType)
    : CLinkThroughClientImpl(p2p, server, optionOn(options, CProxyClientConfig::optionRelay),
                             optionOn(options, CProxyClientConfig::optionPortGuess),
                             optionOn(options, CProxyClientConfig::optionLocal),
                             optionOn(options, CProxyClientConfig::optionLinkSwitch), deviceId, localPort,
                             mediaType)
{
}

CLinkThroughClientImpl::CLinkThroughClientImpl(const Memory::TSharedPtr<CProxyP2PClient>& p2p,
                                               const P2PConfig& server, bool relay, bool portGuess,
                                               bool local, bool linkSwitch, const char* deviceId,
                                               uint16_t localPort, int mediaType)
    : m_p2p(p2p), m_server(server), m_directState(kLinkPending), m_relayState(kLinkPending),
      m_localState(kLinkPending), m_result(kLinkPending), m_chosenType(kLinkP2P), m_portGuess(portGuess),
      m_peerSupport(true)
{
    m_flags.relay = relay;
    m_flags.local = local;
    m_flags.linkSwitch = linkSwitch;
    createLinks(deviceId, localPort, mediaType);
}

CLinkThroughClientImpl::~CLinkThroughClientImpl() = default;

void CLinkThroughClientImpl::createLinks(const char* deviceId, uint16_t localPort, int mediaType)
{
    m_direct.reset(new CP2PLinkThroughClient(
        m_p2p, deviceId, LinkResultHandler(&CLinkThroughClientImpl::onP2PResult, this),
        PeerVersionHandler(&CLinkThroughClientImpl::onPeerVersion, this), m_portGuess, localPort, mediaType));
    // Only marks the attempt as configured: the client side asks no STUN server.
    NATTraver::StunClientConfig stun{};
    const size_t n = m_server.serverAddress.copy(stun.server, sizeof(stun.server) - 1);
    stun.server[n] = '\0';
    stun.port = m_server.serverPort;
    stun.async = false;
    stun.timeoutMs = 10000;
    stun.invert = false;
    m_direct->setStunConfig(stun);
    if (m_flags.relay) {
        m_relay.reset(new CP2PLinkThroughRelay(
            deviceId, m_server, LinkResultHandler(&CLinkThroughClientImpl::onRelayResult, this), mediaType,
            localPort));
    }
    if (m_flags.local) {
        m_local.reset(new CP2PLinkThroughLocal(
            deviceId, LinkResultHandler(&CLinkThroughClientImpl::onLocalResult, this), mediaType, localPort));
    }
}

bool CLinkThroughClientImpl::step()
{
    if (m_direct) {
        m_direct->heartbeat();
    }
    if (m_relay) {
        m_relay->heartbeat(Infra::monotonicMilliseconds());
    }
    if (m_local) {
        m_local->heartbeat(Infra::monotonicMilliseconds());
    }
    return checkState();
}

bool CLinkThroughClientImpl::checkState()
{
    // The attempts that did not make the path, taken out under the lock and
    // dropped after it: their destructors join check threads.
    Memory::TSharedPtr<CP2PLinkThroughClient> direct;
    Memory::TSharedPtr<CP2PLinkThroughRelay> relay;
    Memory::TSharedPtr<CP2PLinkThroughLocal> local;
    {
        Infra::CMutexGuard guard(m_resultLock);
        const LinkDecision d = decideLink(m_directState, m_localState, m_relayState, m_flags, m_peerSupport);
        if (d.result == kLinkPending) {
            return true;
        }
        m_result = d.result;
        m_chosenType = d.linkType;
        const bool linked = d.result == kLinkLinked;
        if (!linked) {
            m_chosen = m_directInfo;
            KORVEL_NAT_LOG(4, "All Link failed.\r\n");
        } else if (d.linkType == kLinkP2P) {
            m_chosen = m_directInfo;
            KORVEL_NAT_LOG(2, "Use P2P Link.\r\n");
        } else if (d.linkType == kLinkLocal) {
            m_chosen = m_localInfo;
            KORVEL_NAT_LOG(2, "Use Local Link.\r\n");
        } else {
            m_chosen = m_relayInfo;
            KORVEL_NAT_LOG(2, "Use Relay Link.\r\n");
            // The agent now carries the link: the attempt must not unbind it as it goes.
            if (m_relay) {
                m_relay->keepAgent();
            }
        }
        // Nothing steps the others after the decision: they end now, not
        // when the last holder of this object lets go. A relay attempt that
        // got an agent unbinds it, a running check stops, the sockets close.
        if (!linked || d.linkType != kLinkP2P) {
            direct.swap(m_direct);
            m_directInfo = LinkThroughInfo();
        }
        if (!linked || d.linkType != kLinkRelay) {
            relay.swap(m_relay);
            m_relayInfo = LinkThroughInfo();
        }
        if (!linked || d.linkType != kLinkLocal) {
            local.swap(m_local);
            m_localInfo = LinkThroughInfo();
        }
    }
    return false;
}

int CLinkThroughClientImpl::getResult(LinkThroughInfo& out, int& linkType)
{
    Infra::CMutexGuard guard(m_resultLock);
    out = m_chosen;
    linkType = m_chosenType;
    return m_result;
}

void CLinkThroughClientImpl::onP2PResult(int result, LinkThroughInfo* info, int)
{
    m_directState = result;
    if (info != nullptr) {
        m_directInfo = *info;
    }
}

void CLinkThroughClientImpl::onRelayResult(int result, LinkThroughInfo* info, int)
{
    m_relayState = result;
    if (info != nullptr) {
        m_relayInfo = *info;
    }
}

void CLinkThroughClientImpl::onLocalResult(int result, LinkThroughInfo* info, int)
{
    m_localState = result;
    if (info != nullptr) {
        m_localInfo = *info;
    }
}

void CLinkThroughClientImpl::onPeerVersion(const std::string& version)
{
    if (!m_relay) {
        return;
    }
    m_relay->setPeerVersion(version);
    m_peerSupport = isPeerSupportLinkSwitchAndLocalP2P(version);
}

bool CLinkThroughClientImpl::isPeerSupportLinkSwitchAndLocalP2P(const std::string& version)
{
    return isPeerVersionSupported(version);
}

} // namespace Korvel::Tou
