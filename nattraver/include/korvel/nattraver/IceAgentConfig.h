#pragma once

#include <cstdint>

#include "korvel/infra/Function.h"

namespace Korvel::NATTraver {

// One candidate address of the peer, with the range of ports to try on it.
struct IceCandidate
{
    char host[128]; // dotted IPv4 text; empty marks an unused entry
    int port;       // as the peer announced it
    int portLow;    // first port to check
    int portHigh;   // last port to check (portLow for a single port)
};

constexpr int kIceMaxCandidates = 16;

struct IceAgentConfig
{
    int socket;         // the caller's UDP descriptor; stays the caller's
    uint8_t localId[8]; // sent in every check message
    uint8_t peerId[8];  // only messages carrying it are accepted
    uint32_t timeoutMs; // limit of every session, at most 10000
    IceCandidate entries[kIceMaxCandidates];
    int count; // entries in use, at most 16
};

// The path found: this side's address as the peer addressed it, and the peer's as seen here.
struct ConnectionInfo
{
    int reserved;
    IceCandidate local;
    IceCandidate remote;
};

// Reports a check once: result 1 success or 0 failure, the path, the user data.
typedef Infra::TFunction3<void, int, ConnectionInfo*, void*> ConnectionInfoHandler;

} // namespace Korvel::NATTraver
