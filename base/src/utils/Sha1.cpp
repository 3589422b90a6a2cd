#include "korvel/utils/Sha1.h"

#include "korvel/infra/Assert.h"

#include <cstring>

namespace Korvel::Utils {

namespace {

inline uint32_t rotl(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

inline uint32_t loadBigEndian(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBigEndian(unsigned char* p, uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

} // namespace

CSha1::CSha1()
{
    restart();
}

CSha1::~CSha1() = default;

void CSha1::restart()
{
    std::memset(&m_ctx, 0, sizeof(m_ctx));
    m_ctx.state[0] = 0x67452301u;
    m_ctx.state[1] = 0xEFCDAB89u;
    m_ctx.state[2] = 0x98BADCFEu;
    m_ctx.state[3] = 0x10325476u;
    m_ctx.state[4] = 0xC3D2E1F0u;
}

void CSha1::transform(const unsigned char* block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = loadBigEndian(block + 4 * t);
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }

    uint32_t a = m_ctx.state[0];
    uint32_t b = m_ctx.state[1];
    uint32_t c = m_ctx.state[2];
    uint32_t d = m_ctx.state[3];
    uint32_t e = m_ctx.state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        uint32_t k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    m_ctx.state[0] += a;
    m_ctx.state[1] += b;
    m_ctx.state[2] += c;
    m_ctx.state[3] += d;
    m_ctx.state[4] += e;
}

void CSha1::update(const void* data, size_t length)
{
    if (data == nullptr || length == 0) {
        return;
    }
    if (m_ctx.finished) {
        restart();
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_ctx.bitCount += static_cast<uint64_t>(length) * 8u;
    while (length > 0) {
        const size_t room = sizeof(m_ctx.block) - m_ctx.blockUsed;
        const size_t take = length < room ? length : room;
        std::memcpy(m_ctx.block + m_ctx.blockUsed, bytes, take);
        m_ctx.blockUsed += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        if (m_ctx.blockUsed == sizeof(m_ctx.block)) {
            transform(m_ctx.block);
            m_ctx.blockUsed = 0;
        }
    }
}

void CSha1::finish()
{
    if (m_ctx.finished) {
        return;
    }
    const uint64_t bits = m_ctx.bitCount;
    m_ctx.block[m_ctx.blockUsed++] = 0x80;
    // No room left for the 8-byte length: pad out this block and use one more.
    if (m_ctx.blockUsed > 56) {
        std::memset(m_ctx.block + m_ctx.blockUsed, 0, sizeof(m_ctx.block) - m_ctx.blockUsed);
        transform(m_ctx.block);
        m_ctx.blockUsed = 0;
    }
    std::memset(m_ctx.block + m_ctx.blockUsed, 0, 56 - m_ctx.blockUsed);
    storeBigEndian(m_ctx.block + 56, static_cast<uint32_t>(bits >> 32));
    storeBigEndian(m_ctx.block + 60, static_cast<uint32_t>(bits));
    transform(m_ctx.block);
    m_ctx.blockUsed = 0;

    for (int i = 0; i < 5; ++i) {
        storeBigEndian(m_ctx.digest + 4 * i, m_ctx.state[i]);
    }
    m_ctx.finished = true;
}

void CSha1::final(unsigned char* hash, size_t len)
{
    KORVEL_ASSERT(hash != NULL && len >= Sha1HashSize);
    finish();
    std::memcpy(hash, m_ctx.digest, Sha1HashSize);
}

void CSha1::hex(char* str, size_t len)
{
    KORVEL_ASSERT(str != NULL && len >= Sha1HexLength);
    finish();
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < Sha1HashSize; ++i) {
        str[2 * i] = digits[m_ctx.digest[i] >> 4];
        str[2 * i + 1] = digits[m_ctx.digest[i] & 0x0F];
    }
    if (len > Sha1HexLength) {
        str[Sha1HexLength] = '\0';
    }
}

} // namespace Korvel::Utils
