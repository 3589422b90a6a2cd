#pragma once

namespace Korvel::Tou {

// What a CUdpClient reports, on the "udp client thread". The owner of a
// client implements it; every call does nothing unless overridden.
class IUdpClientNotify
{
public:
    virtual ~IUdpClientNotify() = default;
    // The main socket may have data: read it with recvFrom until it has none.
    virtual void onPacket() {}
    // The broadcast socket may have data (called at every poll, bound or not).
    virtual void onBroadCast() {}
    // The client was closed. The owner may destroy itself and the client
    // here; close returns this result and touches nothing afterwards.
    virtual int onClose() { return 0; }
    // The one-shot timer expired.
    virtual void onTimer() {}
};

} // namespace Korvel::Tou
