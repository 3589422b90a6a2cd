#pragma once

#include <gtest/gtest.h>

#include "ChannelLoopback.h"
#include "korvel/testing/PrintCapture.h"

namespace Korvel::Tou::Testing {

// A whole tunnel on loopback, its real stream under the channel, and an echo
// server behind the device; each test starts with the channel connected.
class TunnelOnLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Korvel::Testing::waitFor([&] { return tunnel.connected(); }));
    }

    // Session clocks for the tests that move time (setSessionClock), one
    // that runs with the real clock and one that stands still. Declared
    // before the tunnel: they outlive every session that reads them.
    SkewedClock runningClock;
    SkewedClock stoppedClock{false};
    EchoServer echo;
    ChannelLoopback tunnel;
};

} // namespace Korvel::Tou::Testing
