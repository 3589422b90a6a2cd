#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvel/nattraver/StunMsg.h"

using Korvel::NATTraver::CStunMSG;
using Korvel::NATTraver::StunAddressValue;
using Korvel::NATTraver::StunChunk;
namespace Stun = Korvel::NATTraver::Stun;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes flatten(CStunMSG& msg)
{
    StunChunk* chunks = nullptr;
    int count = 0;
    Bytes out;
    if (!msg.toIOVec(&chunks, &count)) {
        return out;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(chunks[i].base);
        out.insert(out.end(), p, p + chunks[i].length);
    }
    return out;
}

sockaddr_in ipv4(const char* text, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// The parser must only ever see exactly the bytes "received", so the address sanitizer
// flags any read past them.
struct Datagram
{
    explicit Datagram(const Bytes& b) : bytes(new uint8_t[b.empty() ? 1 : b.size()]), size(b.size())
    {
        if (!b.empty())
            std::memcpy(bytes.get(), b.data(), b.size());
    }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

Bytes header(uint16_t type, uint16_t length, uint32_t cookie = Stun::kMagicCookie)
{
    Bytes h = {uint8_t(type >> 8),    uint8_t(type),         uint8_t(length >> 8), uint8_t(length),
               uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
    for (int i = 0; i < 12; ++i)
        h.push_back(uint8_t(0xA0 + i));
    return h;
}

void appendAttr(Bytes& b, uint16_t type, const Bytes& value, int declaredLength = -1)
{
    uint16_t len = declaredLength < 0 ? uint16_t(value.size()) : uint16_t(declaredLength);
    b.push_back(uint8_t(type >> 8));
    b.push_back(uint8_t(type));
    b.push_back(uint8_t(len >> 8));
    b.push_back(uint8_t(len));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

void fixLength(Bytes& b)
{
    uint16_t len = uint16_t(b.size() - 20);
    b[2] = uint8_t(len >> 8);
    b[3] = uint8_t(len);
}

} // namespace

TEST(StunMsgBuild, BindingRequestWithSourceAddressAndControllingIsExact44Bytes)
{
    CStunMSG msg;
    ASSERT_EQ(0, msg.createBindingRequest());
    sockaddr_in to = ipv4("10.0.0.1", 5000);
    ASSERT_EQ(0, msg.addSourceAddress(reinterpret_cast<sockaddr*>(&to)));
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, msg.addIceControlling(id, 8));

    StunChunk* chunks = nullptr;
    int count = 0;
    ASSERT_TRUE(msg.toIOVec(&chunks, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(20, chunks[0].length);
    EXPECT_EQ(12, chunks[1].length);
    EXPECT_EQ(12, chunks[2].length);
    EXPECT_EQ(44, msg.getLength());

    uint8_t tid[12];
    ASSERT_EQ(0, msg.getMessageId(tid));
    for (uint8_t b : tid)
        EXPECT_LT(b, 255) << "ids are drawn modulo 255";

    Bytes expected = {0x00, 0x01, 0x00, 0x18, 0x21, 0x12, 0xA4, 0x42};
    expected.insert(expected.end(), tid, tid + 12);
    Bytes tail = {0x00, 0x04, 0x00, 0x08, 0x00, 0x01, 0x13, 0x88, 0x0A, 0x00, 0x00, 0x01,
                  0x80, 0x2A, 0x00, 0x08, 1,    2,    3,    4,    5,    6,    7,    8};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(expected, flatten(msg));
}

TEST(StunMsgBuild, ResponsesEchoTheGivenIdAndPadTextWithZeros)
{
    const uint8_t tid[12] = {0xFE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF};
    CStunMSG msg;
    ASSERT_EQ(0, msg.createBindingResponse(tid));
    ASSERT_EQ(0, msg.addSoftware("fifteen-chars!!", 15));
    const uint8_t id[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(0, msg.addIceControlled(id, 8));

    Bytes expected = {0x01, 0x01, 0x00, 0x20, 0x21, 0x12, 0xA4, 0x42};
    expected.insert(expected.end(), tid, tid + 12);
    Bytes software = {0x80, 0x22, 0x00, 0x0F};
    for (char c : std::string("fifteen-chars!!"))
        software.push_back(uint8_t(c));
    software.push_back(0); // one byte of padding, header length grows by 20
    expected.insert(expected.end(), software.begin(), software.end());
    Bytes controlled = {0x80, 0x29, 0x00, 0x08, 9, 9, 9, 9, 9, 9, 9, 9};
    expected.insert(expected.end(), controlled.begin(), controlled.end());
    EXPECT_EQ(expected, flatten(msg));

    // The built bytes parse back to the same attributes.
    Bytes wire = flatten(msg);
    Datagram d(wire);
    CStunMSG parsed;
    ASSERT_EQ(0, parsed.parse(d.bytes.get(), unsigned(d.size)));
    EXPECT_EQ(1, parsed.getMethod());
    EXPECT_EQ(Stun::kBindingResponse, parsed.getType());
    ASSERT_NE(nullptr, parsed.getAttributes().software);
    EXPECT_EQ(15u, CStunMSG::valueLength(parsed.getAttributes().software));
    uint8_t back[8];
    ASSERT_EQ(0, CStunMSG::readIceId(parsed.getAttributes().iceControlled, back));
    EXPECT_EQ(0, std::memcmp(back, id, 8));
    uint8_t backTid[12];
    ASSERT_EQ(0, parsed.getMessageId(backTid));
    EXPECT_EQ(0, std::memcmp(backTid, tid, 12));
}

TEST(StunMsgBuild, RefusedInputsLeaveTheMessageUnchanged)
{
    CStunMSG msg;
    // No header yet: attributes have nowhere to go, and there is nothing to hand out.
    const uint8_t id[8] = {};
    EXPECT_EQ(-1, msg.addIceControlling(id, 8));
    EXPECT_FALSE(msg.toIOVec(nullptr, nullptr));

    ASSERT_EQ(0, msg.createBindingRequest());
    std::string big(764, 'x');
    EXPECT_EQ(-1, msg.addSoftware(big.c_str(), 764));
    EXPECT_EQ(0, msg.addSoftware(big.c_str(), 763));
    EXPECT_EQ(-1, msg.addUsername(big.c_str(), 513));
    EXPECT_EQ(-1, msg.addErrorCode(299, "x", 1));
    EXPECT_EQ(-1, msg.addErrorCode(700, "x", 1));
    EXPECT_EQ(-1, msg.addIceControlled(id, 4));

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.0.0.1", &mapped.sin6_addr);
    EXPECT_EQ(-1, msg.addSourceAddress(reinterpret_cast<sockaddr*>(&mapped)));
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_EQ(-1, msg.addSourceAddress(&unix));
    EXPECT_EQ(20 + 4 + 764, msg.getLength());

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(7);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    EXPECT_EQ(0, msg.addSourceAddress(reinterpret_cast<sockaddr*>(&v6)));
    EXPECT_EQ(20 + 4 + 764 + 24, msg.getLength());
}

TEST(StunMsgBuild, ChunkTableStopsAt256)
{
    CStunMSG msg;
    ASSERT_EQ(0, msg.createBindingRequest());
    int accepted = 1;
    for (int i = 0; i < 300; ++i) {
        if (msg.addLifetime(uint32_t(i)) == 0)
            ++accepted;
    }
    EXPECT_EQ(Stun::kMaxChunks, accepted);
    EXPECT_EQ(20 + 255 * 8, msg.getLength());
}

TEST(StunMsgBuild, TurnWritersRoundTripThroughTheReaders)
{
    CStunMSG msg;
    ASSERT_EQ(0, msg.createAllocateRequest());
    sockaddr_in peer = ipv4("192.0.2.33", 40000);
    ASSERT_EQ(0, msg.addXorPeerAddress(reinterpret_cast<sockaddr*>(&peer)));
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(1234);
    inet_pton(AF_INET6, "::ffff:198.51.100.7", &mapped.sin6_addr);
    ASSERT_EQ(0, msg.addXorPeerAddress(reinterpret_cast<sockaddr*>(&mapped)));
    ASSERT_EQ(0, msg.addConnectionId(0xDEADBEEF));
    ASSERT_EQ(0, msg.addNonce("abcdef", 6));
    ASSERT_EQ(0, msg.addRequestedTransport(17));
    ASSERT_EQ(0, msg.addChangeRequest(0, 6));
    Bytes wire = flatten(msg);
    // Turn it into an error response so the error reader applies too.
    CStunMSG err;
    const uint8_t tid[12] = {};
    ASSERT_EQ(0, err.createMsg(0x0113, tid));
    ASSERT_EQ(0, err.addErrorCode(438, "Stale Nonce", 11));
    Bytes errWire = flatten(err);

    Datagram d(wire);
    CStunMSG parsed;
    ASSERT_EQ(0, parsed.parse(d.bytes.get(), unsigned(d.size)));
    char ip[64];
    uint16_t port = 0;
    ASSERT_EQ(0, parsed.getTurnPeer(ip, sizeof(ip), &port));
    EXPECT_STREQ("192.0.2.33", ip);
    EXPECT_EQ(40000, port);
    ASSERT_NE(nullptr, parsed.getAttributes().xorPeerAddress[1]);
    EXPECT_EQ(8u, CStunMSG::valueLength(parsed.getAttributes().xorPeerAddress[1]))
        << "mapped IPv6 goes out as IPv4";
    uint32_t conn = 0;
    ASSERT_EQ(0, parsed.getConnId(&conn));
    EXPECT_EQ(0xDEADBEEFu, conn);
    uint8_t nonce[6];
    int nonceLen = 6;
    ASSERT_EQ(0, parsed.getNonce(nonce, &nonceLen));
    EXPECT_EQ(6, nonceLen);
    nonceLen = 5;
    EXPECT_EQ(-1, parsed.getNonce(nonce, &nonceLen)) << "a nonce longer than the caller's buffer";
    EXPECT_EQ(-1, parsed.getErrorCode()) << "not an error response";

    Datagram e(errWire);
    CStunMSG parsedErr;
    ASSERT_EQ(0, parsedErr.parse(e.bytes.get(), unsigned(e.size)));
    EXPECT_TRUE(parsedErr.isErrorResponse());
    EXPECT_EQ(438, parsedErr.getErrorCode());
    parsedErr.printErrorInfo();
}

// RFC 5769, section 2.2: a sample IPv4 response.
TEST(StunMsgParse, ReadsTheStandardSampleResponse)
{
    const Bytes sample = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                          0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                          0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                          0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                          0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                          0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
    Datagram d(sample);
    CStunMSG msg;
    ASSERT_EQ(0, msg.parse(d.bytes.get(), unsigned(d.size)));
    const auto& t = msg.getAttributes();
    EXPECT_EQ(d.bytes.get() + 20, t.software);
    EXPECT_EQ(11u, CStunMSG::valueLength(t.software));
    EXPECT_EQ(d.bytes.get() + 36, t.xorMappedAddress);
    EXPECT_EQ(d.bytes.get() + 48, t.messageIntegrity);
    EXPECT_EQ(d.bytes.get() + 72, t.fingerprint);
    EXPECT_EQ(nullptr, t.mappedAddress);
    StunAddressValue v;
    ASSERT_EQ(0, CStunMSG::readAddress(t.xorMappedAddress, &v));
    EXPECT_EQ(32853, v.port ^ 0x2112);
    EXPECT_EQ(80, msg.getLength());
}

TEST(StunMsgParse, TableOfTruncatedAndHostileDatagrams)
{
    const Bytes srcA = {0, 1, 0x13, 0x88, 10, 0, 0, 1};
    const Bytes srcB = {0, 1, 0x13, 0x89, 10, 0, 0, 2};
    struct Case
    {
        const char* name;
        Bytes bytes;
        int result;
        std::function<void(const CStunMSG&, const uint8_t*)> check;
    };
    std::vector<Case> cases;
    {
        Bytes b = header(1, 0);
        b.pop_back();
        cases.push_back({"19 bytes", b, -1, nullptr});
    }
    cases.push_back({"empty", Bytes(), -1, nullptr});
    {
        Bytes b = header(1, 6);
        b.resize(28);
        cases.push_back({"length not a multiple of 4", b, -1, nullptr});
    }
    {
        Bytes b = header(1, 12);
        b.resize(28);
        cases.push_back({"length beyond the bytes received", b, -1, nullptr});
    }
    cases.push_back({"header only", header(1, 0), 0, [](const CStunMSG& m, const uint8_t* base) {
                         EXPECT_EQ(base, m.getAttributes().header);
                         EXPECT_EQ(nullptr, m.getAttributes().sourceAddress);
                         EXPECT_EQ(20, m.getLength());
                     }});
    {
        Bytes b = header(1, 0, 0xDEADBEEF);
        appendAttr(b, Stun::kSourceAddress, srcA);
        fixLength(b);
        cases.push_back({"wrong cookie still parses", b, 0, [](const CStunMSG& m, const uint8_t*) {
                             EXPECT_NE(nullptr, m.getAttributes().sourceAddress);
                         }});
    }
    {
        Bytes b = header(1, 0);
        appendAttr(b, Stun::kSourceAddress, srcA);
        appendAttr(b, Stun::kSourceAddress, srcB);
        fixLength(b);
        cases.push_back({"the later duplicate wins", b, 0, [](const CStunMSG& m, const uint8_t* base) {
                             EXPECT_EQ(base + 32, m.getAttributes().sourceAddress);
                         }});
    }
    {
        Bytes b = header(1, 0);
        appendAttr(b, Stun::kFingerprint, {1, 2, 3, 4});
        appendAttr(b, Stun::kSourceAddress, srcA);
        fixLength(b);
        cases.push_back({"nothing after FINGERPRINT", b, 0, [](const CStunMSG& m, const uint8_t*) {
                             EXPECT_NE(nullptr, m.getAttributes().fingerprint);
                             EXPECT_EQ(nullptr, m.getAttributes().sourceAddress);
                         }});
    }
    {
        Bytes b = header(1, 0);
        appendAttr(b, Stun::kMessageIntegrity, Bytes(20, 7));
        appendAttr(b, Stun::kSourceAddress, srcA);
        appendAttr(b, Stun::kFingerprint, {1, 2, 3, 4});
        fixLength(b);
        cases.push_back(
            {"after MESSAGE-INTEGRITY nothing but FINGERPRINT", b, 0, [](const CStunMSG& m, const uint8_t*) {
                 EXPECT_EQ(nullptr, m.getAttributes().sourceAddress);
                 EXPECT_EQ(nullptr, m.getAttributes().fingerprint);
             }});
    }
    {
        Bytes b = header(1, 0);
        appendAttr(b, Stun::kMessageIntegrity, Bytes(20, 7));
        appendAttr(b, Stun::kFingerprint, {1, 2, 3, 4});
        fixLength(b);
        cases.push_back(
            {"FINGERPRINT right after MESSAGE-INTEGRITY", b, 0,
             [](const CStunMSG& m, const uint8_t*) { EXPECT_NE(nullptr, m.getAttributes().fingerprint); }});
    }
    {
        Bytes b = header(1, 0);
        appendAttr(b, Stun::kSourceAddress, srcA);
        appendAttr(b, Stun::kMappedAddress, srcB, 200); // claims far more than is there
        fixLength(b);
        cases.push_back(
            {"an overlong last attribute ends the walk", b, 0, [](const CStunMSG& m, const uint8_t*) {
                 EXPECT_NE(nullptr, m.getAttributes().sourceAddress);
                 EXPECT_EQ(nullptr, m.getAttributes().mappedAddress);
             }});
    }
    {
        Bytes b = header(0x0111, 0);
        b.push_back(0x80);
        b.push_back(0x29);
        b.push_back(0);
        b.push_back(0); // a zero-length id attribute at the very end of the datagram
        fixLength(b);
        cases.push_back({"error response with an empty id", b, 0, [](const CStunMSG& m, const uint8_t*) {
                             EXPECT_EQ(1, m.getMethod());
                             EXPECT_TRUE(m.isErrorResponse());
                             uint8_t id[8];
                             EXPECT_EQ(-1, CStunMSG::readIceId(m.getAttributes().iceControlled, id));
                         }});
    }
    {
        Bytes b = header(0x0101, 0);
        appendAttr(b, Stun::kMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4});  // IPv6 family, IPv4 size
        appendAttr(b, Stun::kSourceAddress, {0, 1, 0, 1});              // IPv4 family, no address
        appendAttr(b, Stun::kChangedAddress, {0, 9, 0, 1, 1, 2, 3, 4}); // unknown family
        fixLength(b);
        cases.push_back({"address values whose length disagrees with their family", b, 0,
                         [](const CStunMSG& m, const uint8_t*) {
                             StunAddressValue v;
                             EXPECT_EQ(-1, CStunMSG::readAddress(m.getAttributes().mappedAddress, &v));
                             EXPECT_EQ(-1, CStunMSG::readAddress(m.getAttributes().sourceAddress, &v));
                             EXPECT_EQ(-1, CStunMSG::readAddress(m.getAttributes().changedAddress, &v));
                         }});
    }
    {
        Bytes b = header(0x0101, 0);
        for (int i = 0; i < 7; ++i)
            appendAttr(b, Stun::kXorPeerAddress, {0, 1, 0, uint8_t(i), 1, 2, 3, 4});
        fixLength(b);
        cases.push_back(
            {"five peer slots and a mark for more", b, 0, [](const CStunMSG& m, const uint8_t* base) {
                 for (int i = 0; i < 5; ++i)
                     EXPECT_EQ(base + 20 + 12 * i, m.getAttributes().xorPeerAddress[i]);
                 EXPECT_TRUE(m.getAttributes().moreXorPeerAddresses);
             }});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.bytes);
        CStunMSG msg;
        EXPECT_EQ(c.result, msg.parse(d.bytes.get(), unsigned(d.size)));
        if (c.result != 0) {
            EXPECT_EQ(nullptr, msg.getAttributes().header);
            uint8_t id[12];
            EXPECT_EQ(-1, msg.getMessageId(id));
        } else if (c.check) {
            c.check(msg, d.bytes.get());
        }
    }
}

// Random and mutated datagrams through the parser and every reader; run under the address
// sanitizer this catches any read past the received bytes.
TEST(StunMsgParse, RandomDatagramsNeverReadPastTheirEnd)
{
    std::mt19937 rng(20240611);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const uint16_t types[] = {Stun::kMappedAddress,
                              Stun::kSourceAddress,
                              Stun::kChangedAddress,
                              Stun::kErrorCode,
                              Stun::kXorPeerAddress,
                              Stun::kXorRelayedAddress,
                              Stun::kNonce,
                              Stun::kConnectionId,
                              Stun::kIceControlled,
                              Stun::kIceControlling,
                              Stun::kMessageIntegrity,
                              Stun::kFingerprint,
                              Stun::kSoftware,
                              0x7777};
    int parsedCount = 0;
    int iterations = 0;
    for (; iterations < 50000 && std::chrono::steady_clock::now() < deadline; ++iterations) {
        Bytes b;
        if (iterations % 4 == 0) {
            b.resize(rng() % 80);
            for (auto& x : b)
                x = uint8_t(rng());
        } else {
            b = header(uint16_t(rng() % 2 ? 0x0101 : 0x0111), 0);
            int attrs = int(rng() % 6);
            for (int i = 0; i < attrs; ++i) {
                Bytes value(rng() % 24);
                for (auto& x : value)
                    x = uint8_t(rng() % 4); // small values so families 1 and 2 come up
                int declared = rng() % 3 == 0 ? int(rng() % 40) : -1;
                appendAttr(b, types[rng() % (sizeof(types) / sizeof(types[0]))], value, declared);
            }
            fixLength(b);
            if (rng() % 3 == 0 && !b.empty())
                b.resize(rng() % b.size());
        }
        Datagram d(b);
        CStunMSG msg;
        if (msg.parse(d.bytes.get(), unsigned(d.size)) != 0)
            continue;
        ++parsedCount;
        const auto& t = msg.getAttributes();
        StunAddressValue v;
        for (const uint8_t* a :
             {t.mappedAddress, t.sourceAddress, t.changedAddress, t.xorPeerAddress[0], t.xorRelayedAddress}) {
            CStunMSG::readAddress(a, &v);
        }
        uint8_t id[8];
        CStunMSG::readIceId(t.iceControlled, id);
        CStunMSG::readIceId(t.iceControlling, id);
        char ip[64];
        uint16_t port;
        if (t.xorPeerAddress[0])
            msg.getTurnPeer(ip, sizeof(ip), &port);
        if (t.xorRelayedAddress)
            msg.getRelayedAddress(ip, sizeof(ip), &port);
        uint32_t conn;
        if (t.connectionId)
            msg.getConnId(&conn);
        uint8_t nonce[16];
        int nonceLen = sizeof(nonce);
        msg.getNonce(nonce, &nonceLen);
        msg.getErrorCode();
        uint8_t tid[12];
        msg.getMessageId(tid);
        msg.getMethod();
    }
    EXPECT_GT(parsedCount, 0);
    EXPECT_GT(iterations, 100);
}
