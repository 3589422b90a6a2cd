#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"

namespace DeviceTest {

// Polls done() until it holds or limitMs of real time have passed.
template <class Done> bool waitFor(Done done, int limitMs = 2000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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
