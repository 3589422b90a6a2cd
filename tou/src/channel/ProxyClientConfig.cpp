#include <utility>

#include "korvel/tou/channel/ProxyClientConfig.h"

namespace Korvel::Tou {

CProxyClientConfig::CProxyClientConfig()
    : upnp(true), portGuess(true), relay(true), local(true), linkSwitch(true), ptcpThreadNum(4),
      sessionRecvBuffer(0x80000), sessionSendBuffer(0x80000), ptcpRecvBuffer(0xFFFF), ptcpSendBuffer(0x20000),
      mtu(1280)
{
    std::vector<Entry> entries = sharedEntries(mtu, kMaxMtu, ptcpThreadNum, sessionRecvBuffer, ptcpSendBuffer,
                                               ptcpRecvBuffer, sessionSendBuffer);
    entries.insert(entries.end(), {
                                      flag(optionPortGuess, "PortGuess", portGuess),
                                      flag(optionUpnp, "Upnp", upnp),
                                      flag(optionRelay, "Relay", relay),
                                      flag(optionLocal, "Local", local),
                                      flag(optionLinkSwitch, "Link Switch", linkSwitch),
                                  });
    setEntries(std::move(entries));
}

CProxyClientConfig::~CProxyClientConfig() = default;

} // namespace Korvel::Tou
