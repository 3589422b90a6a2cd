#pragma once

#include <cstdint>
#include <string>

namespace Korvel::Tou {

// Where the LAN attempt broadcasts and how long the attempts wait, process
// wide. The defaults are the system's; tests move the broadcast onto
// loopback (127.255.255.255) and shorten the waits so a time limit is seen
// in a fraction of a second. Read when an attempt is created.
struct LinkThroughLimits
{
    std::string broadcastAddress = "255.255.255.255";
    uint16_t broadcastPort = 28591;
    // From creation: the direct attempt's wait for the device's candidates,
    // and the relay attempt's limit for every step before its ICE check.
    uint32_t signallingMs = 10000;
    // From creation: the LAN attempt's wait for an answer.
    uint32_t localMs = 2000;
    // The relay attempt's ICE check.
    uint32_t relayIceMs = 6000;
    // The direct attempt's ICE check on the client side (the device's runs
    // CP2PLinkThrough::kStunModeIceTimeoutMs).
    uint32_t directIceMs = 2000;
};

LinkThroughLimits getLinkThroughLimits();
void setLinkThroughLimits(const LinkThroughLimits& limits);

} // namespace Korvel::Tou
