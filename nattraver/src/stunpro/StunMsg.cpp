#include "korvel/nattraver/StunMsg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "korvel/infra/Print.h"
#include "korvel/infra/Random.h"
#include "korvel/nattraver/Log.h"

#define STUN_TRACEPOINT() ::Korvel::Infra::printDebug("tracepoint: %s, %d.\n", __FILE__, __LINE__)

namespace Korvel::NATTraver {

namespace {

uint16_t readBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t readBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void writeBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void writeBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

unsigned padded(unsigned len)
{
    return (len + 3u) & ~3u;
}

bool isMappedIpv4(const in6_addr& a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.s6_addr, prefix, sizeof(prefix)) == 0;
}

} // namespace

CStunMSG::CStunMSG() : m_parsed(false), m_attributes(), m_chunks(), m_chunkCount(0) {}

CStunMSG::~CStunMSG()
{
    clear();
}

void CStunMSG::clear()
{
    if (m_parsed) {
        // A view owns nothing; the buffer stays the caller's.
        return;
    }
    for (int i = 0; i < m_chunkCount; ++i) {
        std::free(m_chunks[i].base);
        m_chunks[i].base = nullptr;
        m_chunks[i].length = 0;
    }
    m_chunkCount = 0;
    m_attributes = StunAttributes();
}

void CStunMSG::newTransactionId(uint8_t out[Stun::kTransactionIdSize])
{
    for (int i = 0; i < Stun::kTransactionIdSize; ++i) {
        out[i] = static_cast<uint8_t>(Infra::crtRand15() % 255);
    }
}

void CStunMSG::invertBytes(void* data, int len)
{
    uint8_t* p = static_cast<uint8_t*>(data);
    for (int i = 0; i < len; ++i) {
        p[i] = static_cast<uint8_t>(~p[i]);
    }
}

const uint8_t* CStunMSG::header() const
{
    if (m_parsed) {
        return m_attributes.header;
    }
    return m_chunkCount > 0 ? static_cast<const uint8_t*>(m_chunks[0].base) : nullptr;
}

int CStunMSG::createMsg(uint16_t type)
{
    uint8_t id[Stun::kTransactionIdSize];
    newTransactionId(id);
    return createMsg(type, id);
}

int CStunMSG::createMsg(uint16_t type, const uint8_t id[Stun::kTransactionIdSize])
{
    clear();
    m_parsed = false;
    m_attributes = StunAttributes();
    uint8_t* h = static_cast<uint8_t*>(std::malloc(Stun::kHeaderSize));
    if (h == nullptr) {
        KORVEL_NAT_LOG(1, "<TURN>create msg fail!!\n");
        return -1;
    }
    writeBe16(h, type);
    writeBe16(h + 2, 0);
    writeBe32(h + 4, Stun::kMagicCookie);
    std::memcpy(h + 8, id, Stun::kTransactionIdSize);
    return pushChunk(h, Stun::kHeaderSize, true);
}

int CStunMSG::createBindingRequest()
{
    return createMsg(Stun::kBindingRequest);
}
int CStunMSG::createBindingResponse(const uint8_t id[Stun::kTransactionIdSize])
{
    return createMsg(Stun::kBindingResponse, id);
}
int CStunMSG::createAllocateRequest()
{
    return createMsg(Stun::kAllocateRequest);
}
int CStunMSG::createRefreshRequest()
{
    return createMsg(Stun::kRefreshRequest);
}
int CStunMSG::createCreatePermissionRequest()
{
    return createMsg(Stun::kCreatePermissionRequest);
}
int CStunMSG::createConnectRequest()
{
    return createMsg(Stun::kConnectRequest);
}
int CStunMSG::createConnectionBindRequest()
{
    return createMsg(Stun::kConnectionBindRequest);
}

int CStunMSG::pushChunk(void* p, int size, bool isHeader)
{
    // Ownership passes here in every case, so a refused chunk is freed rather than leaked.
    if (p == nullptr || size < 0 || m_parsed || m_chunkCount >= Stun::kMaxChunks) {
        std::free(p);
        return -1;
    }
    if (isHeader) {
        if (m_chunkCount != 0 || size != Stun::kHeaderSize) {
            std::free(p);
            return -1;
        }
    } else {
        if (m_chunkCount == 0) {
            std::free(p);
            return -1;
        }
        uint8_t* h = static_cast<uint8_t*>(m_chunks[0].base);
        unsigned total = readBe16(h + 2) + static_cast<unsigned>(size);
        if (total > 0xFFFFu) {
            std::free(p);
            return -1;
        }
        writeBe16(h + 2, static_cast<uint16_t>(total));
    }
    m_chunks[m_chunkCount].base = p;
    m_chunks[m_chunkCount].length = size;
    ++m_chunkCount;
    return 0;
}

bool CStunMSG::toIOVec(StunChunk** out, int* count)
{
    if (m_parsed || m_chunkCount == 0) {
        KORVEL_NAT_LOG(1, "<TURN>to iovec error! can't find msg header!\n");
        return false;
    }
    if (out != nullptr) {
        *out = m_chunks;
    }
    if (count != nullptr) {
        *count = m_chunkCount;
    }
    return true;
}

int CStunMSG::addValueAttr(uint16_t type, const void* value, unsigned len)
{
    if (len > 0xFFFFu || (value == nullptr && len != 0)) {
        return -1;
    }
    unsigned size = 4 + padded(len);
    uint8_t* a = static_cast<uint8_t*>(std::calloc(1, size));
    if (a == nullptr) {
        return -1;
    }
    writeBe16(a, type);
    writeBe16(a + 2, static_cast<uint16_t>(len));
    if (len != 0) {
        std::memcpy(a + 4, value, len);
    }
    return pushChunk(a, static_cast<int>(size), false);
}

int CStunMSG::addAddressAttr(uint16_t type, const sockaddr* address)
{
    if (address == nullptr) {
        return -1;
    }
    uint8_t v[20] = {};
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof(in));
        v[1] = 1;
        std::memcpy(v + 2, &in.sin_port, 2);
        std::memcpy(v + 4, &in.sin_addr, 4);
        return addValueAttr(type, v, 8);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof(in6));
        if (isMappedIpv4(in6.sin6_addr)) {
            return -1;
        }
        v[1] = 2;
        std::memcpy(v + 2, &in6.sin6_port, 2);
        std::memcpy(v + 4, &in6.sin6_addr, 16);
        return addValueAttr(type, v, 20);
    }
    return -1;
}

int CStunMSG::addMappedAddress(const sockaddr* address)
{
    return addAddressAttr(Stun::kMappedAddress, address);
}
int CStunMSG::addResponseAddress(const sockaddr* address)
{
    return addAddressAttr(Stun::kResponseAddress, address);
}
int CStunMSG::addSourceAddress(const sockaddr* address)
{
    return addAddressAttr(Stun::kSourceAddress, address);
}

int CStunMSG::addXorPeerAddress(const sockaddr* address)
{
    const uint8_t* h = header();
    if (address == nullptr || h == nullptr || m_parsed) {
        return -1;
    }
    uint8_t cookie[4];
    writeBe32(cookie, Stun::kMagicCookie);
    uint8_t v[20] = {};
    uint16_t port = 0;
    const uint8_t* addr = nullptr;
    int addrLen = 0;
    sockaddr_in in;
    sockaddr_in6 in6;
    if (address->sa_family == AF_INET) {
        std::memcpy(&in, address, sizeof(in));
        port = ntohs(in.sin_port);
        addr = reinterpret_cast<const uint8_t*>(&in.sin_addr);
        addrLen = 4;
    } else if (address->sa_family == AF_INET6) {
        std::memcpy(&in6, address, sizeof(in6));
        port = ntohs(in6.sin6_port);
        if (isMappedIpv4(in6.sin6_addr)) {
            addr = in6.sin6_addr.s6_addr + 12;
            addrLen = 4;
        } else {
            addr = in6.sin6_addr.s6_addr;
            addrLen = 16;
        }
    } else {
        return -1;
    }
    v[1] = addrLen == 4 ? 1 : 2;
    writeBe16(v + 2, static_cast<uint16_t>(port ^ (Stun::kMagicCookie >> 16)));
    for (int i = 0; i < addrLen; ++i) {
        // The mask is the cookie followed by the transaction id (which the header carries next).
        uint8_t mask = i < 4 ? cookie[i] : h[8 + (i - 4)];
        v[4 + i] = addr[i] ^ mask;
    }
    return addValueAttr(Stun::kXorPeerAddress, v, static_cast<unsigned>(4 + addrLen));
}

int CStunMSG::addSoftware(const char* text, unsigned len)
{
    if (len >= Stun::kMaxTextLength) {
        return -1;
    }
    return addValueAttr(Stun::kSoftware, text, len);
}

int CStunMSG::addUsername(const char* text, unsigned len)
{
    if (len >= Stun::kMaxUsernameLength) {
        return -1;
    }
    return addValueAttr(Stun::kUsername, text, len);
}

int CStunMSG::addRealm(const char* text, unsigned len)
{
    if (len >= Stun::kMaxTextLength) {
        return -1;
    }
    return addValueAttr(Stun::kRealm, text, len);
}

int CStunMSG::addNonce(const char* text, unsigned len)
{
    if (len >= Stun::kMaxTextLength) {
        return -1;
    }
    return addValueAttr(Stun::kNonce, text, len);
}

int CStunMSG::addIceControlling(const uint8_t* id, int len)
{
    if (id == nullptr || len < 8) {
        return -1;
    }
    return addValueAttr(Stun::kIceControlling, id, 8);
}

int CStunMSG::addIceControlled(const uint8_t* id, int len)
{
    if (id == nullptr || len < 8) {
        return -1;
    }
    return addValueAttr(Stun::kIceControlled, id, 8);
}

int CStunMSG::addConnectionId(uint32_t id)
{
    uint8_t v[4];
    writeBe32(v, id);
    return addValueAttr(Stun::kConnectionId, v, 4);
}

int CStunMSG::addLifetime(uint32_t seconds)
{
    uint8_t v[4];
    writeBe32(v, seconds);
    return addValueAttr(Stun::kLifetime, v, 4);
}

int CStunMSG::addRequestedTransport(uint8_t protocol)
{
    uint8_t v[4] = {protocol, 0, 0, 0};
    return addValueAttr(Stun::kRequestedTransport, v, 4);
}

int CStunMSG::addRequestedAddressFamily(uint8_t family)
{
    uint8_t v[4] = {family, 0, 0, 0};
    return addValueAttr(Stun::kRequestedAddressFamily, v, 4);
}

int CStunMSG::addChangeRequest(uint16_t high, uint16_t low)
{
    uint8_t v[4];
    writeBe16(v, high);
    writeBe16(v + 2, low);
    return addValueAttr(Stun::kChangeRequest, v, 4);
}

int CStunMSG::addMessageIntegrity(const uint8_t* digest20)
{
    uint8_t v[20] = {};
    if (digest20 != nullptr) {
        std::memcpy(v, digest20, sizeof(v));
    }
    return addValueAttr(Stun::kMessageIntegrity, v, 20);
}

int CStunMSG::addErrorCode(int code, const char* reason, unsigned len)
{
    if (code < 300 || code > 699 || len >= Stun::kMaxTextLength || (reason == nullptr && len != 0)) {
        return -1;
    }
    uint8_t v[4 + Stun::kMaxTextLength] = {};
    v[2] = static_cast<uint8_t>(code / 100);
    v[3] = static_cast<uint8_t>(code % 100);
    if (len != 0) {
        std::memcpy(v + 4, reason, len);
    }
    return addValueAttr(Stun::kErrorCode, v, 4 + len);
}

int CStunMSG::parse(const uint8_t* data, unsigned length)
{
    clear();
    m_parsed = true;
    m_attributes = StunAttributes();
    if (data == nullptr || length < static_cast<unsigned>(Stun::kHeaderSize)) {
        STUN_TRACEPOINT();
        return -1;
    }
    unsigned bodyLength = readBe16(data + 2);
    if (bodyLength + Stun::kHeaderSize > length) {
        STUN_TRACEPOINT();
        return -1;
    }
    if (bodyLength % 4 != 0) {
        STUN_TRACEPOINT();
        return -1;
    }
    m_attributes.header = data;

    StunAttributes& t = m_attributes;
    unsigned offset = Stun::kHeaderSize;
    unsigned remaining = bodyLength;
    while (remaining >= 4) {
        if (t.fingerprint != nullptr) {
            break;
        }
        const uint8_t* a = data + offset;
        uint16_t type = readBe16(a);
        if (t.messageIntegrity != nullptr && type != Stun::kFingerprint) {
            break;
        }
        unsigned step = padded(readBe16(a + 2));
        if (step > remaining - 4) {
            break;
        }
        switch (type) {
        case Stun::kMappedAddress:
            t.mappedAddress = a;
            break;
        case Stun::kResponseAddress:
            t.responseAddress = a;
            break;
        case Stun::kSourceAddress:
            t.sourceAddress = a;
            break;
        case Stun::kChangedAddress:
            t.changedAddress = a;
            break;
        case Stun::kUsername:
            t.username = a;
            break;
        case Stun::kMessageIntegrity:
            t.messageIntegrity = a;
            break;
        case Stun::kErrorCode:
            t.errorCode = a;
            break;
        case Stun::kUnknownAttributes:
            t.unknownAttributes = a;
            break;
        case Stun::kChannelNumber:
            t.channelNumber = a;
            break;
        case Stun::kLifetime:
            t.lifetime = a;
            break;
        case Stun::kXorPeerAddress: {
            int i = 0;
            while (i < Stun::kMaxXorPeerAddresses && t.xorPeerAddress[i] != nullptr) {
                ++i;
            }
            if (i < Stun::kMaxXorPeerAddresses) {
                t.xorPeerAddress[i] = a;
            } else {
                t.moreXorPeerAddresses = true;
            }
            break;
        }
        case Stun::kData:
            t.data = a;
            break;
        case Stun::kRealm:
            t.realm = a;
            break;
        case Stun::kNonce:
            t.nonce = a;
            break;
        case Stun::kXorRelayedAddress:
            t.xorRelayedAddress = a;
            break;
        case Stun::kRequestedAddressFamily:
            t.requestedAddressFamily = a;
            break;
        case Stun::kEvenPort:
            t.evenPort = a;
            break;
        case Stun::kRequestedTransport:
            t.requestedTransport = a;
            break;
        case Stun::kDontFragment:
            t.dontFragment = a;
            break;
        case Stun::kXorMappedAddress:
            t.xorMappedAddress = a;
            break;
        case Stun::kReservationToken:
            t.reservationToken = a;
            break;
        case Stun::kConnectionId:
            t.connectionId = a;
            break;
        case Stun::kSoftware:
            t.software = a;
            break;
        case Stun::kAlternateServer:
            t.alternateServer = a;
            break;
        case Stun::kFingerprint:
            t.fingerprint = a;
            break;
        case Stun::kIceControlled:
            t.iceControlled = a;
            break;
        case Stun::kIceControlling:
            t.iceControlling = a;
            break;
        default:
            break;
        }
        offset += 4 + step;
        remaining -= 4 + step;
    }
    return 0;
}

int CStunMSG::getMessageId(uint8_t out[Stun::kTransactionIdSize]) const
{
    const uint8_t* h = header();
    if (h == nullptr) {
        KORVEL_NAT_LOG(1, "CStunMSG::getMessageId msg is NULL!\n");
        return -1;
    }
    std::memcpy(out, h + 8, Stun::kTransactionIdSize);
    return 0;
}

int CStunMSG::getType() const
{
    const uint8_t* h = header();
    return h == nullptr ? -1 : readBe16(h);
}

int CStunMSG::getMethod() const
{
    int type = getType();
    return type < 0 ? -1 : (type & 0x3EEF);
}

bool CStunMSG::isErrorResponse() const
{
    int type = getType();
    return type >= 0 && (type & 0x0110) == 0x0110;
}

int CStunMSG::getLength() const
{
    const uint8_t* h = header();
    return h == nullptr ? 0 : readBe16(h + 2) + Stun::kHeaderSize;
}

unsigned CStunMSG::valueLength(const uint8_t* attribute)
{
    return attribute == nullptr ? 0u : readBe16(attribute + 2);
}

int CStunMSG::readAddress(const uint8_t* attribute, StunAddressValue* out)
{
    if (attribute == nullptr || out == nullptr) {
        return -1;
    }
    unsigned len = valueLength(attribute);
    if (len < 4) {
        return -1;
    }
    const uint8_t* v = value(attribute);
    int family = v[1];
    if ((family == 1 && len != 8) || (family == 2 && len != 20) || (family != 1 && family != 2)) {
        return -1;
    }
    out->family = family;
    out->port = readBe16(v + 2);
    std::memset(out->address, 0, sizeof(out->address));
    std::memcpy(out->address, v + 4, family == 1 ? 4 : 16);
    return 0;
}

int CStunMSG::readIceId(const uint8_t* attribute, uint8_t out[8])
{
    if (attribute == nullptr || valueLength(attribute) != 8) {
        return -1;
    }
    std::memcpy(out, value(attribute), 8);
    return 0;
}

int CStunMSG::decodeXorAddress(const uint8_t* attribute, char* ip, int ipLen, uint16_t* port) const
{
    const uint8_t* h = header();
    StunAddressValue a;
    if (h == nullptr || readAddress(attribute, &a) != 0 || ip == nullptr || ipLen <= 0) {
        return -1;
    }
    uint8_t cookie[4];
    writeBe32(cookie, Stun::kMagicCookie);
    int addrLen = a.family == 1 ? 4 : 16;
    for (int i = 0; i < addrLen; ++i) {
        a.address[i] ^= i < 4 ? cookie[i] : h[8 + (i - 4)];
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(a.family == 1 ? AF_INET : AF_INET6, a.address, text, sizeof(text)) == nullptr) {
        return -1;
    }
    std::strncpy(ip, text, static_cast<size_t>(ipLen) - 1);
    ip[ipLen - 1] = '\0';
    if (port != nullptr) {
        *port = static_cast<uint16_t>(a.port ^ (Stun::kMagicCookie >> 16));
    }
    return 0;
}

int CStunMSG::getTurnPeer(char* ip, int ipLen, uint16_t* port) const
{
    if (m_attributes.xorPeerAddress[0] == nullptr) {
        KORVEL_NAT_LOG(1, "<TURN> find xor_mapped_addr error!\n");
        return -1;
    }
    return decodeXorAddress(m_attributes.xorPeerAddress[0], ip, ipLen, port);
}

int CStunMSG::getRelayedAddress(char* ip, int ipLen, uint16_t* port) const
{
    if (m_attributes.xorRelayedAddress == nullptr) {
        KORVEL_NAT_LOG(1, "<TURN> find xor_mapped_addr error!\n");
        return -1;
    }
    return decodeXorAddress(m_attributes.xorRelayedAddress, ip, ipLen, port);
}

int CStunMSG::getConnId(uint32_t* id) const
{
    const uint8_t* a = m_attributes.connectionId;
    if (a == nullptr) {
        KORVEL_NAT_LOG(1, "<TURN> find connection id error!\n");
        return -1;
    }
    if (valueLength(a) != 4 || id == nullptr) {
        return -1;
    }
    *id = readBe32(value(a));
    return 0;
}

int CStunMSG::getNonce(uint8_t* out, int* len) const
{
    const uint8_t* a = m_attributes.nonce;
    if (a == nullptr || out == nullptr || len == nullptr) {
        return -1;
    }
    unsigned n = valueLength(a);
    // *len carries the caller's capacity in and the nonce's length out.
    if (*len < 0 || n > static_cast<unsigned>(*len)) {
        return -1;
    }
    std::memcpy(out, value(a), n);
    *len = static_cast<int>(n);
    return 0;
}

int CStunMSG::getErrorCode() const
{
    const uint8_t* a = m_attributes.errorCode;
    if (!isErrorResponse() || a == nullptr || valueLength(a) < 4) {
        return -1;
    }
    const uint8_t* v = value(a);
    return (v[2] & 0x07) * 100 + v[3];
}

void CStunMSG::printErrorInfo() const
{
    int code = getErrorCode();
    if (code < 0) {
        return;
    }
    const uint8_t* a = m_attributes.errorCode;
    unsigned reasonLen = valueLength(a) - 4;
    if (reasonLen > 256) {
        reasonLen = 256;
    }
    char reason[257];
    std::memcpy(reason, value(a) + 4, reasonLen);
    reason[reasonLen] = '\0';
    KORVEL_NAT_LOG(1, "<TURN> error code[%d] error info:[%s]\n", code, reason);
}

} // namespace Korvel::NATTraver
