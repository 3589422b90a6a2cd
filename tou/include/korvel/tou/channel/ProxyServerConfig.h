#pragma once

#include "korvel/tou/channel/ProxyOptionStore.h"

namespace Korvel::Tou {

// The device's option store, shared by the device-side server, its link
// server and every channel server. Values may come from the wire (a client's
// option message), so every count is bounded. It has no PortGuess, Relay or
// Link Switch.
class CProxyServerConfig : public CProxyOptionStore
{
public:
    // The largest payload one PhonyTcp packet carries behind the 12-byte header.
    static constexpr int kMaxMtu = 2024 - 12;

    CProxyServerConfig();
    ~CProxyServerConfig();

private:
    bool remoteCommand;
    bool upnp;
    int ptcpThreadNum;
    int sessionRecvBuffer;
    int sessionSendBuffer;
    int ptcpRecvBuffer;
    int ptcpSendBuffer;
    bool local;
    int mtu;
};

} // namespace Korvel::Tou
