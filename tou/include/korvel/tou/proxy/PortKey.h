#pragma once

#include <cstdint>
#include <string>

namespace Korvel::Tou {

// The target of one mapped local port.
struct PortKey
{
    std::string deviceId;
    // The host and port the device side connects each session to.
    std::string targetHost;
    uint16_t targetPort = 0;
};

} // namespace Korvel::Tou
