#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace Korvel::NATTraver {

// Message types and attribute types of the STUN dialects this library speaks.
namespace Stun {
constexpr uint32_t kMagicCookie = 0x2112A442u;
constexpr int kHeaderSize = 20;
constexpr int kTransactionIdSize = 12;
constexpr int kMaxChunks = 256;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kAllocateRequest = 0x0003;
constexpr uint16_t kRefreshRequest = 0x0004;
constexpr uint16_t kCreatePermissionRequest = 0x0008;
constexpr uint16_t kConnectRequest = 0x000A;
constexpr uint16_t kConnectionBindRequest = 0x000B;

constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kResponseAddress = 0x0002;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr uint16_t kSourceAddress = 0x0004;
constexpr uint16_t kChangedAddress = 0x0005;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kChannelNumber = 0x000C;
constexpr uint16_t kLifetime = 0x000D;
constexpr uint16_t kXorPeerAddress = 0x0012;
constexpr uint16_t kData = 0x0013;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorRelayedAddress = 0x0016;
constexpr uint16_t kRequestedAddressFamily = 0x0017;
constexpr uint16_t kEvenPort = 0x0018;
constexpr uint16_t kRequestedTransport = 0x0019;
constexpr uint16_t kDontFragment = 0x001A;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kReservationToken = 0x0022;
constexpr uint16_t kConnectionId = 0x002A;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kAlternateServer = 0x8023;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;

constexpr int kMaxXorPeerAddresses = 5;
constexpr unsigned kMaxTextLength = 764; // SOFTWARE, REALM, NONCE, error reason
constexpr unsigned kMaxUsernameLength = 513;
} // namespace Stun

// One piece of a built message; a datagram is the concatenation of a message's chunks.
struct StunChunk
{
    void* base;
    int length;
};

// Where each known attribute of a parsed message starts (its 4-byte head), or null.
// Every pointer refers to bytes that lie wholly inside the received datagram.
struct StunAttributes
{
    const uint8_t* header = nullptr;
    const uint8_t* mappedAddress = nullptr;
    const uint8_t* responseAddress = nullptr;
    const uint8_t* sourceAddress = nullptr;
    const uint8_t* changedAddress = nullptr;
    const uint8_t* username = nullptr;
    const uint8_t* messageIntegrity = nullptr;
    const uint8_t* errorCode = nullptr;
    const uint8_t* unknownAttributes = nullptr;
    const uint8_t* channelNumber = nullptr;
    const uint8_t* lifetime = nullptr;
    const uint8_t* xorPeerAddress[Stun::kMaxXorPeerAddresses] = {};
    bool moreXorPeerAddresses = false;
    const uint8_t* data = nullptr;
    const uint8_t* realm = nullptr;
    const uint8_t* nonce = nullptr;
    const uint8_t* xorRelayedAddress = nullptr;
    const uint8_t* requestedAddressFamily = nullptr;
    const uint8_t* evenPort = nullptr;
    const uint8_t* requestedTransport = nullptr;
    const uint8_t* dontFragment = nullptr;
    const uint8_t* xorMappedAddress = nullptr;
    const uint8_t* reservationToken = nullptr;
    const uint8_t* connectionId = nullptr;
    const uint8_t* software = nullptr;
    const uint8_t* alternateServer = nullptr;
    const uint8_t* fingerprint = nullptr;
    const uint8_t* iceControlled = nullptr;
    const uint8_t* iceControlling = nullptr;
};

// An address value decoded from an attribute; family 1 is IPv4 (4 bytes used), 2 is IPv6.
struct StunAddressValue
{
    int family = 0;
    uint16_t port = 0; // host byte order
    uint8_t address[16] = {};
};

// Builds STUN messages as a list of chunks, or parses a received datagram into a view.
// A view does not copy: it stays valid while the received buffer does.
class CStunMSG
{
public:
    CStunMSG();
    ~CStunMSG();
    CStunMSG(const CStunMSG&) = delete;
    CStunMSG& operator=(const CStunMSG&) = delete;

    void clear();

    // Building. Each returns 0, or -1 when allocation fails or the input is refused.
    int createMsg(uint16_t type);
    int createMsg(uint16_t type, const uint8_t id[Stun::kTransactionIdSize]);
    int createBindingRequest();
    int createBindingResponse(const uint8_t id[Stun::kTransactionIdSize]);
    int createAllocateRequest();
    int createRefreshRequest();
    int createCreatePermissionRequest();
    int createConnectRequest();
    int createConnectionBindRequest();

    int addAddressAttr(uint16_t type, const sockaddr* address);
    int addMappedAddress(const sockaddr* address);
    int addResponseAddress(const sockaddr* address);
    int addSourceAddress(const sockaddr* address);
    int addXorPeerAddress(const sockaddr* address);
    int addSoftware(const char* text, unsigned len);
    int addUsername(const char* text, unsigned len);
    int addRealm(const char* text, unsigned len);
    int addNonce(const char* text, unsigned len);
    int addIceControlling(const uint8_t* id, int len);
    int addIceControlled(const uint8_t* id, int len);
    int addConnectionId(uint32_t id);
    int addLifetime(uint32_t seconds);
    int addRequestedTransport(uint8_t protocol);
    int addRequestedAddressFamily(uint8_t family);
    int addChangeRequest(uint16_t high, uint16_t low);
    int addMessageIntegrity(const uint8_t* digest20);
    int addErrorCode(int code, const char* reason, unsigned len);

    // Appends (p, size); a non-header chunk grows the header's length field. Takes ownership of p
    // (freed with free()); refused with -1 when the table is full or a header is missing.
    int pushChunk(void* p, int size, bool isHeader);
    bool toIOVec(StunChunk** out, int* count);

    // Reading.
    int parse(const uint8_t* data, unsigned length);
    const StunAttributes& getAttributes() const { return m_attributes; }
    int getMessageId(uint8_t out[Stun::kTransactionIdSize]) const;
    int getType() const;
    int getMethod() const;
    bool isErrorResponse() const;
    int getLength() const;
    bool isParsed() const { return m_parsed; }

    // Value readers; each checks the attribute's value length and fails on anything else.
    // Family 1 needs length 8, family 2 length 20.
    static int readAddress(const uint8_t* attribute, StunAddressValue* out);
    static int readIceId(const uint8_t* attribute, uint8_t out[8]);
    static unsigned valueLength(const uint8_t* attribute);
    static const uint8_t* value(const uint8_t* attribute) { return attribute + 4; }

    // TURN readers, kept for completeness of the dialect.
    int getTurnPeer(char* ip, int ipLen, uint16_t* port) const;
    int getRelayedAddress(char* ip, int ipLen, uint16_t* port) const;
    int getConnId(uint32_t* id) const;
    int getNonce(uint8_t* out, int* len) const;
    int getErrorCode() const;
    void printErrorInfo() const;

    static void newTransactionId(uint8_t out[Stun::kTransactionIdSize]);
    // Complements every byte: the datagram form both ends use when they agree to invert.
    static void invertBytes(void* data, int len);

private:
    int addValueAttr(uint16_t type, const void* value, unsigned len);
    int decodeXorAddress(const uint8_t* attribute, char* ip, int ipLen, uint16_t* port) const;
    const uint8_t* header() const;

    bool m_parsed;
    StunAttributes m_attributes;
    StunChunk m_chunks[Stun::kMaxChunks];
    int m_chunkCount;
};

} // namespace Korvel::NATTraver
