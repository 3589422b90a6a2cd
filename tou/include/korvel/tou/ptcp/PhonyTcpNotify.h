#pragma once

#include "korvel/tou/ptcp/ScatterEntry.h"

namespace Korvel::Tou {

class CPhonyTcp;

// What a PhonyTcp connection asks of its owner: the events it raises and the
// one way it sends a datagram.
class IPhonyTcpNotify
{
public:
    virtual void OnTcpConnected(CPhonyTcp* tcp) = 0;
    virtual void OnTcpDataReady(CPhonyTcp* tcp) = 0;
    virtual void OnTcpSendReady(CPhonyTcp* tcp) = 0;
    virtual void OnTcpClosed(CPhonyTcp* tcp, int error) = 0;
    // Sends one datagram made of count entries; 0 = sent.
    virtual int TcpWritePacket(CPhonyTcp* tcp, const ScatterEntry* list, int count) = 0;
    virtual ~IPhonyTcpNotify() = default;
};

} // namespace Korvel::Tou
