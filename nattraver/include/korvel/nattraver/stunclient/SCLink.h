#pragma once

#include <cstdint>
#include <functional>

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/nattraver/StunClientConfig.h"
#include "korvel/nattraver/StunMsg.h"

namespace Korvel::NATTraver {

// Sends built STUN messages as single datagrams and reads addresses out of parsed ones;
// shared by the STUN client and by every session of an ICE agent.
class CSCLink
{
public:
    static constexpr int kDatagramSize = 2048;

    // Where a datagram goes in place of the socket: the bytes as they would
    // go on the wire (inverted already when asked) and the destination; the
    // result as the socket's sendTo would give it.
    typedef std::function<int(const char* data, int len, const Address& to)> DatagramSink;

    CSCLink();
    virtual ~CSCLink();
    CSCLink(const CSCLink&) = delete;
    CSCLink& operator=(const CSCLink&) = delete;

    // Wraps fd without owning it.
    void setSocket(int fd);
    // Every later send goes to sink instead of a socket; an empty sink goes back to the socket.
    void setSink(const DatagramSink& sink);
    bool hasSink() const { return static_cast<bool>(m_sink); }
    void setLocalId(const uint8_t id[8]);
    void setTransactionId(const uint8_t* id, int len);

    // Concatenates the chunks, complements every byte when asked and sends the datagram:
    // the byte count, 0 when the send would block, -1 on failure.
    int sendMessage(StunChunk* chunks, int count, const Address& to, Memory::TSharedPtr<Socket>& socket,
                    bool invert);
    int sendContrMessage(StunChunk* chunks, int count, const Address& to, bool invert);

    // The three messages of the connectivity check: 0, or -1 when the send failed.
    int sendContrRequest(const Address& to, uint8_t idOut[Stun::kTransactionIdSize], bool invert);
    int sendContrAddrResponse(const Address& to, bool invert);
    int sendContrResponse(const Address& to, bool invert);

    // Address readers over a parsed message: 0, or -1 (out untouched) when the attribute is
    // missing, malformed or not IPv4.
    int dealMappedAddress(const StunAttributes& attributes, MappedAddress* out,
                          Memory::TSharedPtr<Socket>& socket);
    int dealSouceAddress(const StunAttributes& attributes, MappedAddress* out,
                         Memory::TSharedPtr<Socket>& socket);
    int dealChangedAddress(const StunAttributes& attributes, MappedAddress* out,
                           Memory::TSharedPtr<Socket>& socket);
    int getLocalAddr(const StunAttributes& attributes, Address& out);

private:
    int dealAddress(const uint8_t* attribute, MappedAddress* out, Memory::TSharedPtr<Socket>& socket);
    int sendIceMessage(uint16_t type, const Address& to, bool withSource, bool invert, uint8_t* idOut);

    uint8_t m_transactionId[Stun::kTransactionIdSize];
    uint8_t m_localId[8];
    Memory::TSharedPtr<Socket> m_socket;
    DatagramSink m_sink;
};

} // namespace Korvel::NATTraver
