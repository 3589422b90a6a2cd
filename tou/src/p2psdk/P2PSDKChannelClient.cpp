#include "korvel/tou/p2psdk/P2PSDKChannelClient.h"

#include "p2psdk/SignallingRequest.h"

#include <korvel/tou/p2psdk/P2PHttpMsg.h>

namespace Korvel::Tou {

CP2PSDKChannelClient::CP2PSDKChannelClient(Memory::TSharedPtr<NATTraver::Socket> socket)
    : m_socket(socket), m_clockOffset(0), m_serverPort(0)
{
}

CP2PSDKChannelClient::~CP2PSDKChannelClient() = default;

bool CP2PSDKChannelClient::sendRequest(const P2PConfig& server, P2PRequest& request, bool auth)
{
    if (!m_socket) {
        return false;
    }
    const HttpQueryRequest query = makeQueryRequest(server, request, auth);
    char data[kHttpMsgBufferSize];
    const int length = buildRequestDatagram(query, m_clockOffset, data, sizeof(data));
    if (length <= 0) {
        return false;
    }
    if (m_serverHost != server.serverAddress || m_serverPort != server.serverPort || !m_server.isValid()) {
        m_serverHost = server.serverAddress;
        m_serverPort = server.serverPort;
        if (!serverAddress(m_serverHost, m_serverPort, m_server)) {
            return false;
        }
    }
    return m_socket->sendTo(data, length, m_server) >= 0;
}

bool CP2PSDKChannelClient::receive(P2PResponse& response, NATTraver::Address& from, bool full)
{
    if (!m_socket) {
        return false;
    }
    // One byte more than the largest datagram, for the terminating zero.
    char data[kHttpMsgBufferSize + 1];
    const int length = m_socket->recvFrom(data, kHttpMsgBufferSize, from, 0);
    if (length <= 0) {
        return false;
    }
    data[length] = '\0';
    P2PHttpMsg msg;
    if (!readResponse(data, length, response, full, msg)) {
        return false;
    }
    if (full) {
        learnClockOffset(msg, m_clockOffset);
    }
    m_responses.push(response);
    return true;
}

void CP2PSDKChannelClient::recvResponse()
{
    P2PResponse response;
    NATTraver::Address from;
    receive(response, from, true);
}

bool CP2PSDKChannelClient::recvResponseFrom(NATTraver::Address& from)
{
    P2PResponse response;
    NATTraver::Address sender;
    if (!receive(response, sender, false)) {
        return false;
    }
    from = sender;
    return true;
}

bool CP2PSDKChannelClient::popResponse(P2PResponse& out)
{
    return m_responses.pop(out);
}

} // namespace Korvel::Tou
