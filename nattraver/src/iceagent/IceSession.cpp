#include "korvel/nattraver/iceagent/IceSession.h"

#include <cstring>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::NATTraver {

namespace {

void copyEndpoint(const Address& address, IceCandidate& out)
{
    std::memset(out.host, 0, sizeof(out.host));
    std::strncpy(out.host, address.getIp(), sizeof(out.host) - 1);
    out.port = address.getPort();
}

} // namespace

CICESession::CICESession(const char* host, uint16_t port, int index, const Memory::TSharedPtr<Socket>& socket,
                         const Memory::TSharedPtr<CSCLink>& link, uint64_t timeoutMs,
                         const uint8_t localId[8], const uint8_t peerId[8], bool invert)
    : CICESession(host, port, index, socket, link, timeoutMs, localId, peerId, invert,
                  Infra::monotonicMilliseconds())
{
}

CICESession::CICESession(const char* host, uint16_t port, int index, const Memory::TSharedPtr<Socket>& socket,
                         const Memory::TSharedPtr<CSCLink>& link, uint64_t timeoutMs,
                         const uint8_t localId[8], const uint8_t peerId[8], bool invert, uint64_t startMs)
    : m_local(), m_remote(host, port), m_localId(), m_peerId(), m_transactionId(), m_index(index),
      m_state(stateNew), m_socket(socket), m_link(link), m_start(startMs), m_lastSend(0),
      m_timeoutMs(timeoutMs), m_interval(kFirstInterval), m_invert(invert)
{
    std::memcpy(m_localId, localId, sizeof(m_localId));
    std::memcpy(m_peerId, peerId, sizeof(m_peerId));
    // "now > lastSend + timeout / 10" puts the first SYN at start + 40 * index; a SYN-ACK owed
    // before this session sent anything is due at once.
    m_lastSend = static_cast<int64_t>(m_start) + int64_t{kIndexSpacingMs} * index -
                 static_cast<int64_t>(m_timeoutMs / 10);
}

bool CICESession::sendDue(uint64_t now, uint64_t wait) const
{
    // Every comparison keeps the form "now > base + x", in signed arithmetic: the base may lie
    // before the clock's zero.
    return static_cast<int64_t>(now) > m_lastSend + static_cast<int64_t>(wait);
}

bool CICESession::heartbeat(uint64_t now)
{
    switch (m_state) {
    case stateNew:
    case stateNotEntered:
        if (sendDue(now, m_timeoutMs / 10)) {
            sendSynMessage();
            m_lastSend = static_cast<int64_t>(now);
        }
        break;
    case stateSynSent:
    case stateSynReceived:
        // Both halves of the handshake resend on one doubling interval.
        if (sendDue(now, static_cast<uint64_t>(m_interval))) {
            m_interval *= 2;
            if (m_state == stateSynSent) {
                sendSynMessage();
            } else {
                sendSynAckMessage();
            }
            m_lastSend = static_cast<int64_t>(now);
        }
        break;
    case stateSynAckReceived:
        for (int i = 0; i < kAckCopies; ++i) {
            sendAckMessage();
        }
        // Five copies stand in for resends: nothing answers an ACK, and a failed one does not
        // undo what the SYN-ACK already proved.
        m_state = stateSuccess;
        break;
    case stateAckReceived:
        m_state = stateSuccess;
        break;
    default:
        m_state = stateFinished;
        return false;
    }
    if (now > m_start + m_timeoutMs && m_state != stateFinished) {
        m_state = stateTimedOut;
    }
    return true;
}

void CICESession::onMessage(CStunMSG& msg, const Address& from)
{
    const StunAttributes& attributes = msg.getAttributes();
    if (msg.getType() == Stun::kBindingResponse) {
        msg.getMessageId(m_transactionId);
        if (attributes.sourceAddress != nullptr) {
            // SYN-ACK: the peer tells us how it addressed us, and answers from its real address.
            m_remote = from;
            m_link->getLocalAddr(attributes, m_local);
            m_state = m_state == stateSynAckReceived ? stateSuccess : stateSynAckReceived;
        } else if (attributes.iceControlled != nullptr) {
            m_state = stateAckReceived;
        }
        return;
    }
    if (msg.getMethod() != 1) {
        KORVEL_NAT_LOG(2, "<ICE> recv unkown message! drop it\n");
        return;
    }
    if (attributes.sourceAddress != nullptr && attributes.iceControlling != nullptr) {
        msg.getMessageId(m_transactionId);
        if (m_state < stateSynReceived) {
            m_interval = kFirstInterval;
            m_state = stateSynReceived;
            m_link->getLocalAddr(attributes, m_local);
            m_remote = from;
        }
    }
}

void CICESession::cancel()
{
    if (m_state <= stateSynSent) {
        m_state = stateFinished;
    }
}

void CICESession::getConnInfo(ConnectionInfo* out) const
{
    if (out == nullptr) {
        return;
    }
    copyEndpoint(m_local, out->local);
    copyEndpoint(m_remote, out->remote);
}

int CICESession::getRemoteIp(char* dst, int len) const
{
    if (dst == nullptr || len < 0) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    std::strncpy(dst, m_remote.getIp(), static_cast<size_t>(len) - 1);
    dst[len - 1] = '\0';
    return 0;
}

void CICESession::sendSynMessage()
{
    uint8_t id[Stun::kTransactionIdSize];
    // Marked sent before the SYN leaves: the peer's SYN-ACK may be read before the
    // send returns, and must then find the session waiting for it, not be
    // overwritten by it.
    m_state = stateSynSent;
    if (m_link->sendContrRequest(m_remote, id, m_invert) != 0) {
        KORVEL_NAT_LOG(1, "<ICE> send message fail, dos or socket close?\n");
        m_state = stateSendFailed;
    }
}

void CICESession::sendSynAckMessage()
{
    m_link->setTransactionId(m_transactionId, Stun::kTransactionIdSize);
    if (m_link->sendContrAddrResponse(m_remote, m_invert) != 0) {
        KORVEL_NAT_LOG(1, "<ICE> send message fail, dos or socket close?\n");
        m_state = stateSendFailed;
    }
}

void CICESession::sendAckMessage()
{
    m_link->setTransactionId(m_transactionId, Stun::kTransactionIdSize);
    if (m_link->sendContrResponse(m_remote, m_invert) != 0) {
        KORVEL_NAT_LOG(1, "<ICE> send message fail, dos or socket close?\n");
        m_state = stateSendFailed;
    }
}

} // namespace Korvel::NATTraver
