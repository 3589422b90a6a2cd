#pragma once

#include <cstdint>

namespace Korvel::Tou {

// Who is at the far end of a stream or of a link attempt's working pair.
// Texts are always terminated, cut to 63 characters when longer. The C
// interface copies it field by field into its own record, whose layout is
// fixed for its callers.
struct PtcpRemoteInfo
{
    char deviceId[64];
    char remoteAddress[64];
    uint16_t remotePort;
};

} // namespace Korvel::Tou
