#pragma once

#include <cstdint>

namespace Korvel::Tou {

// One run of bytes of an outgoing datagram; a datagram is handed to the socket
// as a list of these, so payload bytes are never copied into a send buffer.
struct ScatterEntry
{
    const void* data;
    uint32_t length;
};

} // namespace Korvel::Tou
