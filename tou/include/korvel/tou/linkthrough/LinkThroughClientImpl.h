#pragma once

#include <cstdint>
#include <string>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/linkthrough/LinkDecision.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"

namespace Korvel::Tou {

class CProxyP2PClient;
class CProxyClientConfig;
class CP2PLinkThroughClient;
class CP2PLinkThroughRelay;
class CP2PLinkThroughLocal;

// The path finder of one port mapping: runs the direct, relay and LAN
// attempts side by side, stepped by the link-through thread, and decides
// from their outcomes which path wins or that all failed. The attempts that
// did not win end with the decision, whoever still holds this object.
class CLinkThroughClientImpl
{
public:
    CLinkThroughClientImpl(const Memory::TSharedPtr<CProxyP2PClient>& p2p, const P2PConfig& server,
                           CProxyClientConfig* options, const char* deviceId, uint16_t localPort,
                           int mediaType);
    CLinkThroughClientImpl(const Memory::TSharedPtr<CProxyP2PClient>& p2p, const P2PConfig& server,
                           bool relay, bool portGuess, bool local, bool linkSwitch, const char* deviceId,
                           uint16_t localPort, int mediaType);
    virtual ~CLinkThroughClientImpl();

    CLinkThroughClientImpl(const CLinkThroughClientImpl&) = delete;
    CLinkThroughClientImpl& operator=(const CLinkThroughClientImpl&) = delete;

    // One 10 ms step; false once the result is decided.
    bool step();
    // The decision; true to keep stepping.
    bool checkState();
    // 0 pending, 1 linked, 2 failed; out and linkType mean something once decided.
    int getResult(LinkThroughInfo& out, int& linkType);

    void onP2PResult(int result, LinkThroughInfo* info, int linkType);
    void onRelayResult(int result, LinkThroughInfo* info, int linkType);
    void onLocalResult(int result, LinkThroughInfo* info, int linkType);
    void onPeerVersion(const std::string& version);
    static bool isPeerSupportLinkSwitchAndLocalP2P(const std::string& version);

private:
    void createLinks(const char* deviceId, uint16_t localPort, int mediaType);

    Memory::TSharedPtr<CProxyP2PClient> m_p2p;
    P2PConfig m_server;
    Memory::TSharedPtr<CP2PLinkThroughClient> m_direct;
    Memory::TSharedPtr<CP2PLinkThroughRelay> m_relay;
    Memory::TSharedPtr<CP2PLinkThroughLocal> m_local;
    int m_directState;
    int m_relayState;
    int m_localState;
    LinkThroughInfo m_directInfo;
    LinkThroughInfo m_relayInfo;
    LinkThroughInfo m_localInfo;
    Infra::CMutex m_resultLock;
    int m_result;
    LinkThroughInfo m_chosen;
    int m_chosenType;
    LinkFlags m_flags;
    bool m_portGuess;
    bool m_peerSupport;
};

} // namespace Korvel::Tou
