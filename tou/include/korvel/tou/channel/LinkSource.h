#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"

namespace Korvel::Tou {

class CProxyClientConfig;
class CProxyP2PClient;

// Where a link to a device comes from: the link-through client in the
// program, a ready-made pair in tests.
class ILinkSource
{
public:
    virtual ~ILinkSource() = default;
    // 0 still working, 1 linked (out and linkType tell the path), 2 failed.
    virtual int getLinkResult(LinkThroughInfo& out, int& linkType) = 0;
};

struct LinkRequest
{
    // Empty for a switch attempt, which brings its own signalling holder.
    Memory::TSharedPtr<CProxyP2PClient> p2p;
    P2PConfig server;
    CProxyClientConfig* options = nullptr;
    std::string deviceId;
    uint16_t localPort = 0;
    int mediaType = 0;
    // A channel's search for a direct path to move a relayed stream onto:
    // no relay, no LAN.
    bool directOnly = false;
};

using LinkSourceFactory = std::function<std::shared_ptr<ILinkSource>(const LinkRequest&)>;

// Links are made by the link-through client, floors above the channel that
// asks for them; the floor that owns it hands its factory down here when a
// proxy client starts, before the first link is asked for.
void setDefaultLinkSourceFactory(const LinkSourceFactory& factory);
// Every link asked for afterwards comes from factory in place of the default;
// an empty one brings the default back.
void setLinkSourceFactory(const LinkSourceFactory& factory);
// From the factory set, else the default; with neither, nothing (logged): the
// link fails.
std::shared_ptr<ILinkSource> createLinkSource(const LinkRequest& request);

} // namespace Korvel::Tou
