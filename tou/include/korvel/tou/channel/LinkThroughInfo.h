#pragma once

#include <cstdint>
#include <string>

#include "korvel/infra/Function.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"

namespace Korvel::Tou {

// How a path to a device was found. Handed beside the record, never inside it.
enum LinkType
{
    kLinkLocal = 0, // on the LAN, by broadcast
    kLinkP2P = 1,   // directly through NAT
    kLinkRelay = 2, // through a relay agent
};

// Results a link attempt reports. 0 is never reported: it would read as pending.
enum LinkResult
{
    kLinkSucceeded = 1,
    kLinkFailed = 2,
};

// The outcome of one link attempt. On failure only localPort means anything.
struct LinkThroughInfo
{
    std::string deviceId;
    // The UDP socket the attempt used; the channel keeps sending and receiving
    // on this very socket, so copies share it.
    Memory::TSharedPtr<NATTraver::Socket> socket;
    // local: this end of the path; remote: the device's end.
    NATTraver::ConnectionInfo connection{};
    // The port mapping's type argument: 0 none, 1 audio, anything else video.
    int mediaType = 0;
    uint16_t localPort = 0;
    // The device's protocol version from its p2p-channel answer; empty for the LAN path.
    std::string peerVersion;
};

// (result, record, link type): each attempt passes its own link type.
typedef Infra::TFunction3<void, int, LinkThroughInfo*, int> LinkResultHandler;
typedef Infra::TFunction1<void, const std::string&> PeerVersionHandler;

} // namespace Korvel::Tou
