#pragma once

#include <cstdint>

#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"

namespace DeviceTest {

// A loopback UDP port nobody holds right now, for a device's LAN listener.
inline uint16_t freeUdpPort()
{
    Korvel::NATTraver::Socket probe(true);
    Korvel::NATTraver::Address any("127.0.0.1", 0);
    probe.bind(any);
    Korvel::NATTraver::Address own;
    probe.getSockName(own);
    return own.getPort();
}

} // namespace DeviceTest
