#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/component/ComponentFactory.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Log.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/LinkThroughInfo.h"

// What the link attempts share: their components, their sockets' addresses
// and buffers, and the candidate texts they copy.
namespace Korvel::Tou {

// A component of this process for a link attempt, or an empty holder with
// failureLine logged at level 1.
template <class T> Component::TComPtr<T> createLinkComponent(const char* failureLine)
{
    Component::TComPtr<T> made =
        Component::createComponent<T>(Component::ClassID{"Local"}, Component::localServerInfo);
    if (!made) {
        KORVEL_NAT_LOG(1, "%s", failureLine);
    }
    return made;
}

// Sets a candidate to host (copied bounded and terminated: texts come from
// the network) and port, its range being that one port.
void setLinkCandidate(NATTraver::IceCandidate& candidate, const char* host, int port,
                      size_t hostSize = sizeof(NATTraver::IceCandidate::host));

// The socket's own address and port; "0.0.0.0" and 0 when it has none yet.
void linkSocketAddress(NATTraver::Socket& socket, std::string& ip, uint16_t& port);

// A link socket carries a whole stream once the path is found.
void widenLinkSocketBuffers(NATTraver::Socket& socket);

// The record of a path an attempt found.
LinkThroughInfo makeLinkRecord(const std::string& deviceId,
                               const Memory::TSharedPtr<NATTraver::Socket>& socket,
                               const NATTraver::ConnectionInfo& connection, int mediaType, uint16_t localPort,
                               const std::string& peerVersion);

// The wait before the next send of an unanswered request: 100 ms after the
// first send (intervalMs 0), then twice the wait before.
int nextResendInterval(int intervalMs);

// The resend-or-give-up step of an attempt waiting for an answer: from
// deadline on it has failed (failState, with timeoutLine logged at level);
// before that, once nowMs is past nextSendTime, the request is due again
// (resendState). -1 while the wait goes on.
int answerWaitStep(uint64_t nowMs, uint64_t nextSendTime, uint64_t deadline, int resendState, int failState,
                   int level, const char* timeoutLine);

// Takes an ICE agent's report: logs failLine (level 2) or successLine (level
// 4) and, on success, widens the socket's buffers. True when a path was found.
bool acceptIceReport(int ok, const NATTraver::ConnectionInfo* info, NATTraver::Socket& socket,
                     const char* failLine, const char* successLine);

} // namespace Korvel::Tou
