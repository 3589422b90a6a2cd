#pragma once

#include <atomic>
#include <string>

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/p2psdk/LockedQueue.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

// The per-link signalling client: sends signed requests to the signalling
// server from the link attempt's own UDP socket, reads the answers arriving
// on that socket without blocking and queues them in arrival order. The
// attempt matches answers to its requests by seq.
class CP2PSDKChannelClient
{
public:
    explicit CP2PSDKChannelClient(Memory::TSharedPtr<NATTraver::Socket> socket);
    ~CP2PSDKChannelClient();

    CP2PSDKChannelClient(const CP2PSDKChannelClient&) = delete;
    CP2PSDKChannelClient& operator=(const CP2PSDKChannelClient&) = delete;

    // Sends request to the server (path "/device/<id>/<path>" when it names a
    // device; GET without a body, POST with one; seq assigned when 0 and
    // written back). Signed with the server's clock once a 401 told it. True
    // when the datagram was handed to the socket (would-block included).
    bool sendRequest(const P2PConfig& server, P2PRequest& request, bool auth);
    // One non-blocking read: a readable answer is queued with its body; a 401
    // with a Date sets the clock offset.
    void recvResponse();
    // The same without the body and the clock, telling the sender; true when
    // an answer was queued.
    bool recvResponseFrom(NATTraver::Address& from);
    // Takes the oldest queued answer; false when there is none.
    bool popResponse(P2PResponse& out);

    // Seconds the server's clock is behind ours.
    int clockOffset() const { return m_clockOffset; }

private:
    bool receive(P2PResponse& response, NATTraver::Address& from, bool full);

    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    std::atomic<int> m_clockOffset;
    TLockedQueue<P2PResponse> m_responses;
    // The last server resolved: a host name is looked up once, not per send.
    std::string m_serverHost;
    int m_serverPort;
    NATTraver::Address m_server;
};

} // namespace Korvel::Tou
