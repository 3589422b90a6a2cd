#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/memory/Packet.h"

namespace Korvel::Tou {

// The low four bits of a message's first byte.
enum TouMessageType
{
    touTypeData = 0,
    touTypeSyn = 1,
    touTypeAck = 2,
    touTypeKeepAlive = 3,
    touTypeDisconnect = 4,
    touTypeDataExt = 5,
    touTypeOption = 6,
    touTypePause = 7,
    touTypePauseAck = 8,
    touTypeResume = 9,
    touTypeResumeAck = 10,
    touTypeResumeSuccess = 11,
};

// One message of a proxy channel: a 12-byte header, then a body whose form
// depends on the type. One message travels in one packet and a packet never
// holds two. The object is a read-only view over received bytes; the static
// builders write messages into a caller's buffer, fields in network order
// except the little-endian channel id of the link switch messages.
class TouMessage
{
public:
    enum
    {
        headerSize = 12,
        // Whole lengths of the fixed-size messages.
        synLength = 20,
        ackLength = 16,
        optionLength = 20,
        channelIdLength = 16,
        // The 8 bytes after the header of a touTypeDataExt message.
        dataExtHeaderSize = 8,
        // Capacities of the packets control messages are sent in.
        keepAlivePacketCapacity = 12,
        optionPacketCapacity = 20,
        controlPacketCapacity = 1024,
    };

    // Indexes of the four-letter ACK codes "CONN", "SINV", "DISC" and
    // "RSET". "SINV" answers a SYN whose id is in use; "DISC" ends a session
    // in order; "RSET" ends a session that was cut, so the far end's
    // connection reads a reset and not the end of its stream.
    enum AckState
    {
        ackConnected = 0,
        ackSessionInvalid = 1,
        ackDisconnected = 2,
        ackCut = 3,
    };

    // The address a SYN carries for a host text that is no IPv4 address.
    static constexpr uint32_t invalidAddress = 0xFFFFFFFFu;

    TouMessage(const unsigned char* data, size_t size);
    explicit TouMessage(const Memory::CPacket& packet);

    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    // Every accessor below reads 0 (getAckState: ackDisconnected) from bytes
    // the message does not have, so a short message never reads past its end.
    bool hasHeader() const { return m_data != nullptr && m_size >= headerSize; }

    int type() const;
    uint16_t payloadLength() const;
    uint32_t sessionId() const;
    // The payload of a data message (after the header, or after the 8 extra
    // bytes of touTypeDataExt); null for other types or when the message is
    // shorter than its payload length says.
    const unsigned char* payload() const;

    // The index of the ACK code; a code that matches none comes from a broken
    // peer and is treated as "DISC".
    int getAckState() const;
    // touTypeSyn: target port in host order; target IPv4 address as the four
    // bytes stood on the wire (network order).
    uint16_t synPort() const;
    uint32_t synAddress() const;
    // touTypeOption: option number and value in host order.
    uint16_t optionNumber() const;
    uint32_t optionValue() const;
    // touTypePauseAck, touTypeResume, touTypeResumeAck.
    uint32_t channelId() const;

    // The whole length a message of this type must have, from its header; -1
    // for the types 12 to 15 and for bytes without a whole header.
    static int expectedLength(const unsigned char* data, size_t size);
    // True when the packet is one well-formed message; logs the reason
    // otherwise.
    static bool checkTouPacket(const Memory::CPacket& packet);
    // True when the packet is a message of a session's data stream (types 0
    // and 5).
    static bool isSessionData(const Memory::CPacket& packet);

    // Builders. Each writes one whole message at buffer and returns its
    // length, or 0 (nothing written) when capacity is too small or an
    // argument cannot be encoded.
    static size_t buildHeader(unsigned char* buffer, size_t capacity, int type, size_t payloadLength,
                              uint32_t sessionId);
    // The host text converts as dotted IPv4; any other text gives
    // invalidAddress, which the peer refuses to connect to.
    static size_t buildSyn(unsigned char* buffer, size_t capacity, uint32_t sessionId, const char* host,
                           uint16_t port);
    static size_t buildAck(unsigned char* buffer, size_t capacity, uint32_t sessionId, int ackState);
    static size_t buildKeepAlive(unsigned char* buffer, size_t capacity);
    static size_t buildPause(unsigned char* buffer, size_t capacity);
    static size_t buildResumeSuccess(unsigned char* buffer, size_t capacity);
    static size_t buildPauseAck(unsigned char* buffer, size_t capacity, uint32_t channelId);
    static size_t buildResume(unsigned char* buffer, size_t capacity, uint32_t channelId);
    static size_t buildResumeAck(unsigned char* buffer, size_t capacity, uint32_t channelId);
    static size_t buildOption(unsigned char* buffer, size_t capacity, uint16_t option, uint32_t value);

    // Control messages as the packets they are sent in: the keepalive in a
    // packet of capacity 12, the option in one of 20, the others in one of
    // 1024, the used size set to the message length. An empty packet when
    // memory is short or the arguments cannot be encoded.
    static Memory::CPacket createSynPacket(uint32_t sessionId, const char* host, uint16_t port);
    static Memory::CPacket createAckPacket(uint32_t sessionId, int ackState);
    static Memory::CPacket createKeepAlivePacket();
    static Memory::CPacket createPausePacket();
    static Memory::CPacket createResumeSuccessPacket();
    static Memory::CPacket createPauseAckPacket(uint32_t channelId);
    static Memory::CPacket createResumePacket(uint32_t channelId);
    static Memory::CPacket createResumeAckPacket(uint32_t channelId);
    static Memory::CPacket createOptionPacket(uint16_t option, uint32_t value);

private:
    const unsigned char* m_data;
    size_t m_size;
};

} // namespace Korvel::Tou
