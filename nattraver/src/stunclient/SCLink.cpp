#include "korvel/nattraver/stunclient/SCLink.h"

#include <arpa/inet.h>

#include <cstring>

#include "korvel/nattraver/Log.h"

namespace Korvel::NATTraver {

CSCLink::CSCLink() : m_transactionId(), m_localId() {}

CSCLink::~CSCLink() {}

void CSCLink::setSocket(int fd)
{
    m_socket.reset(new Socket(fd, false));
}

void CSCLink::setLocalId(const uint8_t id[8])
{
    std::memcpy(m_localId, id, sizeof(m_localId));
}

void CSCLink::setTransactionId(const uint8_t* id, int len)
{
    if (id == nullptr || len < Stun::kTransactionIdSize) {
        return;
    }
    std::memcpy(m_transactionId, id, sizeof(m_transactionId));
}

void CSCLink::setSink(const DatagramSink& sink)
{
    m_sink = sink;
}

int CSCLink::sendMessage(StunChunk* chunks, int count, const Address& to, Memory::TSharedPtr<Socket>& socket,
                         bool invert)
{
    if ((!socket && !m_sink) || chunks == nullptr || count <= 0) {
        return -1;
    }
    char buffer[kDatagramSize];
    std::memset(buffer, 0, sizeof(buffer));
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (chunks[i].length < 0 || chunks[i].length > kDatagramSize - used) {
            // Never truncate a message: a cut datagram would parse as something else.
            return -1;
        }
        std::memcpy(buffer + used, chunks[i].base, static_cast<size_t>(chunks[i].length));
        used += chunks[i].length;
    }
    if (invert) {
        CStunMSG::invertBytes(buffer, used);
    }
    if (m_sink) {
        return m_sink(buffer, used, to);
    }
    return socket->sendTo(buffer, used, to);
}

int CSCLink::sendContrMessage(StunChunk* chunks, int count, const Address& to, bool invert)
{
    return sendMessage(chunks, count, to, m_socket, invert);
}

int CSCLink::sendIceMessage(uint16_t type, const Address& to, bool withSource, bool invert, uint8_t* idOut)
{
    CStunMSG msg;
    int rc = type == Stun::kBindingRequest ? msg.createBindingRequest()
                                           : msg.createBindingResponse(m_transactionId);
    if (rc != 0) {
        return -1;
    }
    rc = type == Stun::kBindingRequest ? msg.addIceControlling(m_localId, 8)
                                       : msg.addIceControlled(m_localId, 8);
    if (rc != 0 || (withSource && msg.addSourceAddress(to.getSockAddr()) != 0)) {
        return -1;
    }
    if (idOut != nullptr) {
        msg.getMessageId(idOut);
    }
    StunChunk* chunks = nullptr;
    int count = 0;
    if (!msg.toIOVec(&chunks, &count)) {
        return -1;
    }
    return sendContrMessage(chunks, count, to, invert) < 0 ? -1 : 0;
}

int CSCLink::sendContrRequest(const Address& to, uint8_t idOut[Stun::kTransactionIdSize], bool invert)
{
    if (sendIceMessage(Stun::kBindingRequest, to, true, invert, idOut) != 0) {
        KORVEL_NAT_LOG(1, "<ICE>CSCLink::sendContrRequest: send error!\n");
        return -1;
    }
    return 0;
}

int CSCLink::sendContrAddrResponse(const Address& to, bool invert)
{
    if (sendIceMessage(Stun::kBindingResponse, to, true, invert, nullptr) != 0) {
        KORVEL_NAT_LOG(1, "<ICE>CSCLink::sendContrAddrResponse: send error!\n");
        return -1;
    }
    return 0;
}

int CSCLink::sendContrResponse(const Address& to, bool invert)
{
    if (sendIceMessage(Stun::kBindingResponse, to, false, invert, nullptr) != 0) {
        KORVEL_NAT_LOG(1, "<ICE>CSCLink::sendContrResponse: send error!\n");
        return -1;
    }
    return 0;
}

int CSCLink::dealAddress(const uint8_t* attribute, MappedAddress* out, Memory::TSharedPtr<Socket>& socket)
{
    StunAddressValue value;
    if (out == nullptr || CStunMSG::readAddress(attribute, &value) != 0) {
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (value.family != 1 || inet_ntop(AF_INET, value.address, text, sizeof(text)) == nullptr) {
        KORVEL_NAT_LOG(1, "CStunClient::dealMappedAddress inet_ntop error!\n");
        return -1;
    }
    std::memset(out->host, 0, sizeof(out->host));
    std::strncpy(out->host, text, sizeof(out->host) - 1);
    out->port = value.port;
    out->socket = socket ? socket->getFd() : -1;
    return 0;
}

int CSCLink::dealMappedAddress(const StunAttributes& attributes, MappedAddress* out,
                               Memory::TSharedPtr<Socket>& socket)
{
    return dealAddress(attributes.mappedAddress, out, socket);
}

int CSCLink::dealSouceAddress(const StunAttributes& attributes, MappedAddress* out,
                              Memory::TSharedPtr<Socket>& socket)
{
    return dealAddress(attributes.sourceAddress, out, socket);
}

int CSCLink::dealChangedAddress(const StunAttributes& attributes, MappedAddress* out,
                                Memory::TSharedPtr<Socket>& socket)
{
    return dealAddress(attributes.changedAddress, out, socket);
}

int CSCLink::getLocalAddr(const StunAttributes& attributes, Address& out)
{
    StunAddressValue value;
    if (CStunMSG::readAddress(attributes.sourceAddress, &value) != 0) {
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (value.family != 1 || inet_ntop(AF_INET, value.address, text, sizeof(text)) == nullptr) {
        KORVEL_NAT_LOG(1, "CStunClient::getLocalAddr inet_ntop error!\n");
        return -1;
    }
    Address learned;
    if (!learned.setIp(text)) {
        return -1;
    }
    learned.setPort(value.port);
    out = learned;
    return 0;
}

} // namespace Korvel::NATTraver
