#pragma once

#include <cstdint>

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

class INotify;
class CProxyServerConfig;

// The device side of the signalling SDK: registers with the signalling
// server, keeps the registration alive, hands the requests it receives to its
// owner and sends the owner's answers.
class IP2PDevice
{
public:
    // Ends the object's life: the owner hears onEvent(0), then the object
    // frees itself.
    virtual void close() = 0;
    virtual bool start(const P2PConfig& config) = 0;
    virtual bool stop() = 0;
    virtual bool isOnline() = 0;
    // No socket and no peer: through the signalling server. Otherwise on that
    // socket (a link's own) to peer. The answer is kept to be sent again on
    // the same socket when the request repeats.
    virtual bool sendResponse(const P2PResponse& response,
                              const Memory::TSharedPtr<NATTraver::Socket>& socket,
                              const NATTraver::Address* peer) = 0;
    virtual bool setDeviceInfo(const char* info) = 0;

protected:
    virtual ~IP2PDevice() = default;
};

// Null for a null id or owner.
IP2PDevice* createP2PDevice(const char* deviceId, INotify* owner,
                            Memory::TSharedPtr<CProxyServerConfig> options);

// The port devices made from now on listen on for LAN requests (28591 unless
// set), so that test devices on one host need not share it.
void setP2PDeviceLanPort(uint16_t port);
uint16_t getP2PDeviceLanPort();

} // namespace Korvel::Tou
