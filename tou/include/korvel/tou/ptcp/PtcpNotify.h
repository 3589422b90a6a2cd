#pragma once

namespace Korvel::Tou {

// The events a PTCP channel receives from its PhonyTcp transport.
class IPtcpNotify
{
public:
    // 0: the connection is established.
    virtual void onConnect(int failed) = 0;
    // The connection closed or a received datagram was refused.
    virtual void onException(int error) = 0;
    // Never called by the PhonyTcp stack.
    virtual void onClose() = 0;
    // Received packets became readable.
    virtual void onReadable() = 0;
    // A refused writer may write again.
    virtual void onWritable() = 0;
    virtual ~IPtcpNotify() = default;
};

} // namespace Korvel::Tou
