#pragma once

#include "korvel/infra/Mutex.h"

namespace Korvel::Tou {

// The option store behind KVProxySetOption / KVProxyGetOption, shared by the
// core, its link attempts and its channels; every access is under the lock.
class CProxyClientConfig
{
public:
    enum Option
    {
        optionPortGuess = 0,
        optionMtu = 1,
        optionUpnp = 2,
        optionRelay = 3,
        optionPtcpThreadNum = 4,
        optionSessionRecvBuffer = 5,
        optionPtcpSendBuffer = 6,
        optionPtcpRecvBuffer = 7,
        optionSessionSendBuffer = 8,
        optionLocal = 9,
        optionLinkSwitch = 10,
    };

    // A message is its payload behind a 12-byte header whose length field is
    // 16 bits wide: a larger Mtu would wrap that field.
    static constexpr int kMaxMtu = 65535 - 12;
    // Each channel allocates its buffers at these sizes; beyond this a single
    // call could exhaust memory.
    static constexpr int kMaxBufferSize = 16 * 1024 * 1024;
    static constexpr int kMaxPtcpThreadNum = 64;

    CProxyClientConfig();
    ~CProxyClientConfig();

    CProxyClientConfig(const CProxyClientConfig&) = delete;
    CProxyClientConfig& operator=(const CProxyClientConfig&) = delete;

    // The option's value (flags as 0 or 1), -1 for an unknown option.
    int getConfig(int option);
    // False when the option is unknown or the value out of range; the
    // stored value then stays as it was.
    bool setConfig(int option, int value);

private:
    bool setCount(int& field, int value, int limit, const char* name);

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
    Korvel::Infra::CMutex lock;
};

} // namespace Korvel::Tou
