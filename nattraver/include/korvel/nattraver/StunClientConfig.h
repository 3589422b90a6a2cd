#pragma once

#include <cstdint>

#include "korvel/infra/Function.h"

namespace Korvel::NATTraver {

// The public address of a socket as a STUN server saw it.
struct MappedAddress
{
    char host[128]; // dotted IPv4 text; "0.0.0.0" on failure
    int port;       // host byte order
    int socket;     // the descriptor the binding used
};

// Reports a binding once: result 1 success or 0 failure, the mapped address, the user data.
typedef Infra::TFunction3<void, int, MappedAddress*, void*> StunResultHandler;

struct StunClientConfig
{
    int socket;         // the caller's UDP descriptor; stays the caller's
    char server[128];   // dotted text or host name
    int port;           // low 16 bits used
    bool async;         // run on the client's own event-driver thread
    uint32_t timeoutMs; // limit of one binding, at most 10000
    StunResultHandler handler;
    void* userData;
    bool invert; // complement every byte of every datagram
};

} // namespace Korvel::NATTraver
