#pragma once

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/tou/p2psdk/P2PConfig.h"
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
    // fd -1 and no peer: through the signalling server.
    virtual bool sendResponse(const P2PResponse& response, int fd, const NATTraver::Address* peer) = 0;
    virtual bool setDeviceInfo(const char* info) = 0;

protected:
    virtual ~IP2PDevice() = default;
};

// Null for a null id or owner.
IP2PDevice* createP2PDevice(const char* deviceId, INotify* owner,
                            Memory::TSharedPtr<CProxyServerConfig> options);

} // namespace Korvel::Tou
