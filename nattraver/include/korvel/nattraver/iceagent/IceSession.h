#pragma once

#include <cstdint>

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/nattraver/StunMsg.h"
#include "korvel/nattraver/stunclient/SCLink.h"

namespace Korvel::NATTraver {

// Checks one candidate pair with a three-way handshake (SYN, SYN-ACK, ACK) against a peer
// that runs the same agent. Driven by its agent: heartbeat every tick, onMessage for each
// datagram from the remote's address.
class CICESession
{
public:
    enum State
    {
        stateNew = 0,
        stateNotEntered = 1,
        stateSynSent = 2,
        stateSynReceived = 3,
        stateSynAckReceived = 4,
        stateAckReceived = 5,
        stateSuccess = 6,
        stateTimedOut = 7,
        stateFinished = 8,
        stateSendFailed = 9,
    };

    static constexpr int kFirstInterval = 100;
    static constexpr int kIndexSpacingMs = 40;
    static constexpr int kAckCopies = 5;

    CICESession(const char* host, uint16_t port, int index, const Memory::TSharedPtr<Socket>& socket,
                const Memory::TSharedPtr<CSCLink>& link, uint64_t timeoutMs, const uint8_t localId[8],
                const uint8_t peerId[8], bool invert);
    // The same with the creation time given, so the timing rules can be driven by hand.
    CICESession(const char* host, uint16_t port, int index, const Memory::TSharedPtr<Socket>& socket,
                const Memory::TSharedPtr<CSCLink>& link, uint64_t timeoutMs, const uint8_t localId[8],
                const uint8_t peerId[8], bool invert, uint64_t startMs);

    // False once the session is finished and may be erased.
    bool heartbeat(uint64_t now);
    void onMessage(CStunMSG& msg, const Address& from);
    // Stops a session that has not heard from its peer yet.
    void cancel();

    int getState() const { return m_state; }
    void setState(int state) { m_state = state; }
    int getIndex() const { return m_index; }
    int getInterval() const { return m_interval; }
    void getConnInfo(ConnectionInfo* out) const;
    int getRemoteIp(char* dst, int len) const;
    const Address& getLocal() const { return m_local; }
    const Address& getRemote() const { return m_remote; }
    const uint8_t* getTransactionId() const { return m_transactionId; }

    bool sendDue(uint64_t now, uint64_t wait) const;
    void sendSynMessage();
    void sendSynAckMessage();
    void sendAckMessage();

private:
    Address m_local;
    Address m_remote;
    uint8_t m_localId[8];
    uint8_t m_peerId[8];
    uint8_t m_transactionId[Stun::kTransactionIdSize];
    int m_index;
    int m_state;
    Memory::TSharedPtr<Socket> m_socket;
    Memory::TSharedPtr<CSCLink> m_link;
    uint64_t m_start;
    // Signed: the first SYN is scheduled before the start (start + 40 * index - limit / 10), which
    // lies below zero while the process is young; an unsigned value wrapped there and a session
    // that heard its peer first never answered it.
    int64_t m_lastSend;
    uint64_t m_timeoutMs;
    int m_interval;
    bool m_invert;
};

} // namespace Korvel::NATTraver
