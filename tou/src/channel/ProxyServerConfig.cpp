#include <utility>

#include "korvel/tou/channel/ProxyServerConfig.h"

#include "korvel/tou/ptcp/PhonyTcp.h"

namespace Korvel::Tou {

static_assert(CProxyServerConfig::kMaxMtu == int(CPhonyTcp::kMaxPacketSize) - 12,
              "a full data message must fit one PhonyTcp packet");

CProxyServerConfig::CProxyServerConfig()
    : remoteCommand(true), upnp(true), ptcpThreadNum(4), sessionRecvBuffer(0x80000),
      sessionSendBuffer(0x80000), ptcpRecvBuffer(0xFFFF), ptcpSendBuffer(0x20000), local(true), mtu(1280)
{
    std::vector<Entry> entries = sharedEntries(mtu, kMaxMtu, ptcpThreadNum, sessionRecvBuffer, ptcpSendBuffer,
                                               ptcpRecvBuffer, sessionSendBuffer);
    entries.insert(entries.end(), {
                                      flag(optionUpnp, "Upnp", upnp),
                                      flag(optionLocal, "Local", local),
                                      flag(optionRemoteCommand, "Remote Command", remoteCommand),
                                  });
    setEntries(std::move(entries));
}

CProxyServerConfig::~CProxyServerConfig() = default;

} // namespace Korvel::Tou
