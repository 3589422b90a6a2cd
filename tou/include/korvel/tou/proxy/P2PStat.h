#pragma once

#include <cstdint>
#include <vector>

#include "korvel/tou/channel/PtcpChannel.h"

namespace Korvel::Tou {

// One mapped port or link in a statistics snapshot; zero until filled.
struct P2PStatRow
{
    int connected = 0;
    uint16_t localPort = 0;
    PtcpRemoteInfo remote{};
    PtcpChannelRate rate{};
};

// A snapshot of every channel of a proxy core, and a zero row for each link
// still being established.
struct P2PStat
{
    int count = 0;
    std::vector<P2PStatRow> rows;
};

} // namespace Korvel::Tou
