#include "korvel/tou/p2psdk/P2PDevice.h"

#include "korvel/tou/p2psdk/P2PHttpMsg.h"

#include <korvel/nattraver/Log.h>

namespace Korvel::Tou {

// The device side of the SDK is not in this build yet: a device-role holder
// gets no signalling device and its startDevice fails.
IP2PDevice* createP2PDevice(const char* deviceId, INotify* owner,
                            Memory::TSharedPtr<CProxyServerConfig> options)
{
    (void)options;
    setKvMethodMode(1);
    if (deviceId == nullptr || owner == nullptr) {
        return nullptr;
    }
    KORVEL_NAT_LOG(NATTraver::logLevelError, "signalling device for %s is not available\n", deviceId);
    return nullptr;
}

} // namespace Korvel::Tou
