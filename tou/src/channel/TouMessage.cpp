#include "korvel/tou/channel/TouMessage.h"

#include "korvel/nattraver/Log.h"
#include "korvel/utils/ByteOrder.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

namespace Korvel::Tou {

using Korvel::NATTraver::logLevelWarn;
using namespace Korvel::Utils;

namespace {

const unsigned char kVersionBits = 0x10;
const size_t kAckCodeOffset = 12;
const size_t kAckCodeSize = 4;
// "RSET" came last and is none of the first three: a peer that knows only
// those reads it as "DISC", which ends its session as the cut did before.
const char* const kAckCodes[] = {"CONN", "SINV", "DISC", "RSET"};
const int kAckCodeCount = 4;

// Log texts print sizes with %d; a size beyond int prints as the largest int.
int printableSize(size_t size)
{
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// A header whose length and session fields are zero, then room for a fixed
// body: the shape of every control message.
size_t buildFixed(unsigned char* buffer, size_t capacity, int type, uint32_t sessionId, size_t length)
{
    if (buffer == nullptr || capacity < length) {
        return 0;
    }
    std::memset(buffer, 0, length);
    return TouMessage::buildHeader(buffer, capacity, type, 0, sessionId) == 0 ? 0 : length;
}

size_t buildChannelIdMessage(unsigned char* buffer, size_t capacity, int type, uint32_t channelId)
{
    const size_t length = buildFixed(buffer, capacity, type, 0, TouMessage::channelIdLength);
    if (length != 0) {
        putLittle32(buffer + TouMessage::headerSize, channelId);
    }
    return length;
}

// Runs a builder into a fresh packet of the given capacity and sets the used
// size to what it wrote.
template <typename Build> Memory::CPacket makePacket(size_t capacity, Build build)
{
    Memory::CPacket packet(capacity);
    if (!packet.valid()) {
        return Memory::CPacket();
    }
    const size_t length = build(packet.getBuffer(), packet.capacity());
    if (length == 0 || !packet.resize(length)) {
        return Memory::CPacket();
    }
    return packet;
}

} // namespace

TouMessage::TouMessage(const unsigned char* data, size_t size)
    : m_data(data), m_size(data == nullptr ? 0 : size)
{
}

TouMessage::TouMessage(const Memory::CPacket& packet) : m_data(packet.getBuffer()), m_size(packet.size())
{
    if (m_data == nullptr) {
        m_size = 0;
    }
}

int TouMessage::type() const
{
    return hasHeader() ? (m_data[0] & 0x0F) : 0;
}

uint16_t TouMessage::payloadLength() const
{
    return hasHeader() ? getBig16(m_data + 2) : 0;
}

uint32_t TouMessage::sessionId() const
{
    return hasHeader() ? getBig32(m_data + 4) : 0;
}

const unsigned char* TouMessage::payload() const
{
    if (!hasHeader()) {
        return nullptr;
    }
    size_t offset = 0;
    if (type() == touTypeData) {
        offset = headerSize;
    } else if (type() == touTypeDataExt) {
        offset = headerSize + dataExtHeaderSize;
    } else {
        return nullptr;
    }
    if (m_size < offset + payloadLength()) {
        return nullptr;
    }
    return m_data + offset;
}

int TouMessage::getAckState() const
{
    if (m_data == nullptr || m_size < kAckCodeOffset + kAckCodeSize) {
        return ackDisconnected;
    }
    for (int index = 0; index < kAckCodeCount; ++index) {
        if (std::memcmp(m_data + kAckCodeOffset, kAckCodes[index], kAckCodeSize) == 0) {
            return index;
        }
    }
    return ackDisconnected;
}

uint16_t TouMessage::synPort() const
{
    return (m_data != nullptr && m_size >= synLength) ? getBig16(m_data + 14) : 0;
}

uint32_t TouMessage::synAddress() const
{
    if (m_data == nullptr || m_size < synLength) {
        return 0;
    }
    uint32_t address = 0;
    std::memcpy(&address, m_data + 16, sizeof(address));
    return address;
}

uint16_t TouMessage::optionNumber() const
{
    return (m_data != nullptr && m_size >= optionLength) ? getBig16(m_data + 12) : 0;
}

uint32_t TouMessage::optionValue() const
{
    return (m_data != nullptr && m_size >= optionLength) ? getBig32(m_data + 16) : 0;
}

uint32_t TouMessage::channelId() const
{
    return (m_data != nullptr && m_size >= channelIdLength) ? getLittle32(m_data + 12) : 0;
}

int TouMessage::expectedLength(const unsigned char* data, size_t size)
{
    const TouMessage message(data, size);
    if (!message.hasHeader()) {
        return -1;
    }
    switch (message.type()) {
    case touTypeData:
        return headerSize + message.payloadLength();
    case touTypeSyn:
    case touTypeOption:
        return synLength;
    case touTypeAck:
    case touTypePauseAck:
    case touTypeResume:
    case touTypeResumeAck:
        return ackLength;
    case touTypeDataExt:
        return headerSize + dataExtHeaderSize + message.payloadLength();
    case touTypeKeepAlive:
    case touTypeDisconnect:
    case touTypePause:
    case touTypeResumeSuccess:
        return headerSize;
    default:
        return -1;
    }
}

bool TouMessage::checkTouPacket(const Memory::CPacket& packet)
{
    const TouMessage message(packet);
    if (!message.hasHeader()) {
        KORVEL_NAT_LOG(logLevelWarn, "unkown message packet! size:%d, dropping\n",
                       printableSize(message.size()));
        return false;
    }
    const int expected = expectedLength(message.data(), message.size());
    if (expected >= 0 && message.size() == static_cast<size_t>(expected)) {
        return true;
    }
    KORVEL_NAT_LOG(
        2,
        "CProxyChannel::onTouPacket: recv error packet! packet.size()[%d] != [%d]packetLength message "
        "type[%d]!\n",
        printableSize(message.size()), expected, message.type());
    return false;
}

bool TouMessage::isSessionData(const Memory::CPacket& packet)
{
    const TouMessage message(packet);
    if (!message.hasHeader()) {
        KORVEL_NAT_LOG(logLevelWarn, "unkown message packet! size:%d, dropping\n",
                       printableSize(message.size()));
        return false;
    }
    return message.type() == touTypeData || message.type() == touTypeDataExt;
}

size_t TouMessage::buildHeader(unsigned char* buffer, size_t capacity, int type, size_t payloadLength,
                               uint32_t sessionId)
{
    // A length that does not fit the 16-bit field would frame the payload
    // wrongly at the peer; refuse it instead of cutting it.
    if (buffer == nullptr || capacity < headerSize || payloadLength > 0xFFFF) {
        return 0;
    }
    buffer[0] = static_cast<unsigned char>(kVersionBits | (type & 0x0F));
    buffer[1] = 0;
    putBig16(buffer + 2, static_cast<uint16_t>(payloadLength));
    putBig32(buffer + 4, sessionId);
    std::memset(buffer + 8, 0, 4);
    return headerSize;
}

size_t TouMessage::buildSyn(unsigned char* buffer, size_t capacity, uint32_t sessionId, const char* host,
                            uint16_t port)
{
    const size_t length = buildFixed(buffer, capacity, touTypeSyn, sessionId, synLength);
    if (length == 0) {
        return 0;
    }
    putBig16(buffer + 14, port);
    // The peer reads the address as inet_addr writes it: short and hexadecimal
    // forms ("127.1") name an address, anything else gives all ones.
    const in_addr_t address = host != nullptr ? inet_addr(host) : invalidAddress;
    std::memcpy(buffer + 16, &address, 4);
    return length;
}

size_t TouMessage::buildAck(unsigned char* buffer, size_t capacity, uint32_t sessionId, int ackState)
{
    if (ackState < 0 || ackState >= kAckCodeCount) {
        return 0;
    }
    const size_t length = buildFixed(buffer, capacity, touTypeAck, sessionId, ackLength);
    if (length != 0) {
        std::memcpy(buffer + kAckCodeOffset, kAckCodes[ackState], kAckCodeSize);
    }
    return length;
}

size_t TouMessage::buildKeepAlive(unsigned char* buffer, size_t capacity)
{
    return buildFixed(buffer, capacity, touTypeKeepAlive, 0, headerSize);
}

size_t TouMessage::buildPause(unsigned char* buffer, size_t capacity)
{
    return buildFixed(buffer, capacity, touTypePause, 0, headerSize);
}

size_t TouMessage::buildResumeSuccess(unsigned char* buffer, size_t capacity)
{
    return buildFixed(buffer, capacity, touTypeResumeSuccess, 0, headerSize);
}

size_t TouMessage::buildPauseAck(unsigned char* buffer, size_t capacity, uint32_t channelId)
{
    return buildChannelIdMessage(buffer, capacity, touTypePauseAck, channelId);
}

size_t TouMessage::buildResume(unsigned char* buffer, size_t capacity, uint32_t channelId)
{
    return buildChannelIdMessage(buffer, capacity, touTypeResume, channelId);
}

size_t TouMessage::buildResumeAck(unsigned char* buffer, size_t capacity, uint32_t channelId)
{
    return buildChannelIdMessage(buffer, capacity, touTypeResumeAck, channelId);
}

size_t TouMessage::buildOption(unsigned char* buffer, size_t capacity, uint16_t option, uint32_t value)
{
    const size_t length = buildFixed(buffer, capacity, touTypeOption, 0, optionLength);
    if (length != 0) {
        putBig16(buffer + 12, option);
        putBig32(buffer + 16, value);
    }
    return length;
}

Memory::CPacket TouMessage::createSynPacket(uint32_t sessionId, const char* host, uint16_t port)
{
    return makePacket(controlPacketCapacity, [&](unsigned char* buffer, size_t capacity) {
        return buildSyn(buffer, capacity, sessionId, host, port);
    });
}

Memory::CPacket TouMessage::createAckPacket(uint32_t sessionId, int ackState)
{
    return makePacket(controlPacketCapacity, [&](unsigned char* buffer, size_t capacity) {
        return buildAck(buffer, capacity, sessionId, ackState);
    });
}

Memory::CPacket TouMessage::createKeepAlivePacket()
{
    return makePacket(keepAlivePacketCapacity, buildKeepAlive);
}

Memory::CPacket TouMessage::createPausePacket()
{
    return makePacket(controlPacketCapacity, buildPause);
}

Memory::CPacket TouMessage::createResumeSuccessPacket()
{
    return makePacket(controlPacketCapacity, buildResumeSuccess);
}

Memory::CPacket TouMessage::createPauseAckPacket(uint32_t channelId)
{
    return makePacket(controlPacketCapacity, [&](unsigned char* buffer, size_t capacity) {
        return buildPauseAck(buffer, capacity, channelId);
    });
}

Memory::CPacket TouMessage::createResumePacket(uint32_t channelId)
{
    return makePacket(controlPacketCapacity, [&](unsigned char* buffer, size_t capacity) {
        return buildResume(buffer, capacity, channelId);
    });
}

Memory::CPacket TouMessage::createResumeAckPacket(uint32_t channelId)
{
    return makePacket(controlPacketCapacity, [&](unsigned char* buffer, size_t capacity) {
        return buildResumeAck(buffer, capacity, channelId);
    });
}

Memory::CPacket TouMessage::createOptionPacket(uint16_t option, uint32_t value)
{
    return makePacket(optionPacketCapacity, [&](unsigned char* buffer, size_t capacity) {
        return buildOption(buffer, capacity, option, value);
    });
}

} // namespace Korvel::Tou
