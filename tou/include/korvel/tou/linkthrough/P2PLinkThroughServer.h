#pragma once

#include <cstdint>
#include <string>

#include "korvel/nattraver/Address.h"
#include "korvel/tou/linkthrough/P2PLinkThrough.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

// The device's answer to one client's link request: for a direct request it
// learns its public address by STUN, answers with its candidates and runs the
// ICE check; for a relay or LAN request it answers the agent or the client
// from its own socket and is done. Stepped every 10 ms by the link server.
class CP2PLinkThroughServer : public CP2PLinkThrough
{
public:
    // A link that has not finished by then ends: its STUN or ICE step may
    // never report.
    static constexpr uint64_t kDeadlineMs = 15000;

    CP2PLinkThroughServer(const Memory::TSharedPtr<CProxyP2PClient>& owner, const char* deviceId,
                          const LinkResultHandler& result, bool portGuess, int mediaType, int seq);
    ~CP2PLinkThroughServer() override;

    // One step; false once the link is finished and must be removed.
    bool heartbeat();
    bool heartbeat(uint64_t now);
    void onChannelStateStunSucess();
    // Completes a relay link: the agent learns this socket's address from the answer.
    void setRelayAgentAddr(const NATTraver::Address& agent);
    // Completes a LAN link toward the request's ClientIP and ClientPort.
    void acceptLocalChannel(const P2PRequest& request);
    void setPeerVersion(const std::string& version) { m_peerVersion = version; }
    // The type reported with the finished link: P2P unless completed as relay or LAN.
    int getLinkType() const { return m_linkType; }

private:
    void completeToward(const std::string& ip, uint16_t port);

    int m_linkType;
};

} // namespace Korvel::Tou
