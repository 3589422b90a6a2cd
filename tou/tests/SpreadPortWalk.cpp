// Every process starts its port-0 bind walk at the same port, so test
// processes that ctest runs side by side would take the same ports one after
// the other, and a late datagram meant for a socket of one process could reach
// a socket another process bound under that port a moment later. Each test
// process of the tunnel starts its walk at a place of its own.
#include <unistd.h>

#include "korvel/nattraver/Socket.h"

namespace {

const bool g_spread = [] {
    Korvel::NATTraver::Socket::setPortCounter(static_cast<uint16_t>(::getpid() * 7919u));
    return true;
}();

} // namespace
