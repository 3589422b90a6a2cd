#pragma once

#include <cstdint>

namespace Korvel::Component {

// Where a component lives. Texts belong to the caller; null means empty.
// The all-zero localServerInfo names this process, and it is told apart by
// its identity, not its contents: an all-zero copy is a remote server.
struct ServerInfo
{
    const char* address;         // 1
    int32_t port;                // 2
    const char* userName;        // 3
    const char* password;        // 4
    const char* serviceName;     // 5
    uint8_t protocol;            // 6
    uint8_t encryption;          // 7
    const char* deviceId;        // 8
    const char* deviceType;      // 9
    const char* domain;          // 10
    const char* description;     // 11, not part of the server's identity
    int32_t channel;             // 12
    const char* proxyAddress;    // 13
    uint8_t proxyType;           // 14
    int32_t proxyPort;           // 15
    int32_t timeoutMs;           // 16, not part of the server's identity
    const char* proxyUserName;   // 17
    const char* proxyPassword;   // 18
    const char* comment;         // 19, not part of the server's identity
};

extern const ServerInfo localServerInfo;

} // namespace Korvel::Component
