#pragma once

#include <atomic>
#include <string>

#include "korvel/nattraver/Address.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

// The steps the SDK client and the per-link signalling client share.

// "/device/<id>/<path>" for a request to a device, else the path as it is.
std::string requestPath(const P2PRequest& request);

// The codec's GET of path, signed with the configuration's client name and
// password key when auth is set; its seq is left 0 for the sender to assign.
HttpQueryRequest queryRequest(const P2PConfig& server, const std::string& path, bool auth);

// The codec's request for request (seq assigned when 0, and written back),
// signed with the configuration's client name and password key when auth is
// set: GET without a body, POST with one.
HttpQueryRequest makeQueryRequest(const P2PConfig& server, P2PRequest& request, bool auth);

// Writes the request, signed with a clock clockOffsetSeconds behind ours,
// into buffer: its length, or -1.
int buildRequestDatagram(const HttpQueryRequest& request, int clockOffsetSeconds, char* buffer, int size);

// A parsed answer's seq, status and reason into out, with its body map when
// withBody is set.
void copyResponse(const P2PHttpMsg& msg, P2PResponse& out, bool withBody);

// Reads an answer datagram (terminated at length) into out, with its body map
// when withBody is set. False for anything that does not parse whole.
bool readResponse(const char* data, int length, P2PResponse& out, bool withBody, P2PHttpMsg& msg);

// After a 401 with a Date: how far the server's clock is behind ours. A Date
// that does not parse leaves the offset as it was.
void learnClockOffset(const P2PHttpMsg& msg, std::atomic<int>& offsetSeconds);

// The server's address; false for an address that does not resolve or a port
// outside 1..65535.
bool serverAddress(const std::string& host, int port, NATTraver::Address& out);

} // namespace Korvel::Tou
