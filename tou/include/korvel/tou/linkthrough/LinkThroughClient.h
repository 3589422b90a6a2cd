#pragma once

#include <cstdint>

#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"

namespace Korvel::Tou {

class CProxyP2PClient;
class CProxyClientConfig;
class CLinkThroughClientImpl;

// What the proxy core and the link switch hold for one mapping's path
// finding. The work is done by the impl on the link-through thread; the
// facade registers it there and takes it off again when it goes.
class CLinkThroughClient
{
public:
    // The flags Relay, PortGuess, Local and Link Switch come from options.
    CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& p2p, const P2PConfig& server,
                       CProxyClientConfig* options, const char* deviceId, uint16_t localPort, int mediaType);
    CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& p2p, const P2PConfig& server, bool relay,
                       bool portGuess, bool local, bool linkSwitch, const char* deviceId, uint16_t localPort,
                       int mediaType);
    ~CLinkThroughClient();

    CLinkThroughClient(const CLinkThroughClient&) = delete;
    CLinkThroughClient& operator=(const CLinkThroughClient&) = delete;

    // 0 pending, 1 linked (out and linkType tell the path), 2 failed.
    int getLinkResult(LinkThroughInfo& out, int& linkType);

private:
    Memory::TSharedPtr<CLinkThroughClientImpl> m_impl;
};

} // namespace Korvel::Tou
