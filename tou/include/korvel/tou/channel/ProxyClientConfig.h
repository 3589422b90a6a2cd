#pragma once

#include "korvel/tou/channel/ProxyOptionStore.h"

namespace Korvel::Tou {

// The option store behind KVProxySetOption / KVProxyGetOption, shared by the
// core, its link attempts and its channels; every access is under the lock.
// Options 0 to 10; Remote Command (11) belongs to the device.
class CProxyClientConfig : public CProxyOptionStore
{
public:
    // A message is its payload behind a 12-byte header whose length field is
    // 16 bits wide: a larger Mtu would wrap that field.
    static constexpr int kMaxMtu = 65535 - 12;

    CProxyClientConfig();
    ~CProxyClientConfig();

private:
    bool upnp;
    bool portGuess;
    bool relay;
    bool local;
    bool linkSwitch;
    int ptcpThreadNum;
    int sessionRecvBuffer;
    int sessionSendBuffer;
    int ptcpRecvBuffer;
    int ptcpSendBuffer;
    int mtu;
};

} // namespace Korvel::Tou
