#include "services/SignFunctions.h"
#include "platform/Platform.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace SignFunctions {

namespace {

const unsigned char kIv[16] = {'7', 'h', 'Q', 'm', '2', 'x', 'R', 'k',
                               'T', '9', 'p', 'W', 'b', 'N', '4', 's'};
const char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load32le(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void md5Transform(uint32_t state[4], const unsigned char block[64])
{
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load32le(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k[i] + m[g], r[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    std::memset(m, 0, sizeof m);
}

struct CipherDeleter
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

void aesKey(const QByteArray& key, unsigned char out[16])
{
    std::memset(out, 0, 16);
    std::memcpy(out, key.constData(), static_cast<size_t>(std::min<qsizetype>(key.size(), 16)));
}

void toHex(const unsigned char* bytes, size_t count, const char* digits, char* out)
{
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

} // namespace

void MD5Init(MD5Context* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = 0;
    context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(MD5Context* context, const unsigned char* bytes, size_t count)
{
    size_t used = context->count[0] & 63;
    const uint32_t low = context->count[0];
    context->count[0] += static_cast<uint32_t>(count);
    if (context->count[0] < low)
        ++context->count[1];
    context->count[1] += static_cast<uint32_t>(static_cast<uint64_t>(count) >> 32);
    while (count > 0) {
        const size_t take = std::min(count, 64 - used);
        std::memcpy(context->buffer + used, bytes, take);
        used += take;
        bytes += take;
        count -= take;
        if (used == 64) {
            md5Transform(context->state, context->buffer);
            used = 0;
        }
    }
}

void MD5Final(MD5Context* context, unsigned char digest[16])
{
    const uint64_t bits = ((uint64_t(context->count[1]) << 32) | context->count[0]) << 3;
    unsigned char tail[72] = {0x80};
    const size_t used = context->count[0] & 63;
    const size_t pad = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i)
        tail[pad + i] = static_cast<unsigned char>(bits >> (8 * i));
    MD5Update(context, tail, pad + 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(context->state[i] >> (8 * j));
    }
    std::memset(context, 0, sizeof *context);
}

void HashMd5(const char* text, unsigned char digest[16])
{
    MD5Context context;
    MD5Init(&context);
    if (text != nullptr)
        MD5Update(&context, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
    MD5Final(&context, digest);
}

int HashMd5HexUpper(const char* text, char out[33])
{
    unsigned char digest[16];
    HashMd5(text, digest);
    toHex(digest, 16, "0123456789ABCDEF", out);
    out[32] = '\0';
    return 0;
}

int HashMd5HexLower(const char* text, char out[33])
{
    unsigned char digest[16];
    HashMd5(text, digest);
    Md5ToLowerHex(digest, out);
    out[32] = '\0';
    return 0;
}

void Md5ToLowerHex(const unsigned char digest[16], char* out)
{
    toHex(digest, 16, "0123456789abcdef", out);
}

int HashSha1(const unsigned char* bytes, int count, unsigned char digest[20])
{
    if (digest == nullptr || count < 0 || (bytes == nullptr && count > 0))
        return -1;
    static const unsigned char empty = 0;
    unsigned int length = 0;
    if (EVP_Digest(count > 0 ? bytes : &empty, static_cast<size_t>(count), digest, &length, EVP_sha1(),
                   nullptr) != 1)
        return -1;
    return 0;
}

int HmacSha1(const unsigned char* message, int messageLength, const unsigned char* key, int keyLength,
             unsigned char digest[20])
{
    static const unsigned char empty = 0;
    if (digest == nullptr || messageLength < 0 || keyLength < 0)
        return -1;
    unsigned int length = 0;
    if (HMAC(EVP_sha1(), key != nullptr && keyLength > 0 ? key : &empty, keyLength,
             message != nullptr && messageLength > 0 ? message : &empty, static_cast<size_t>(messageLength),
             digest, &length) == nullptr)
        return -1;
    return 0;
}

int Base64EncodeRaw(const unsigned char* bytes, int count, char* out)
{
    if (bytes == nullptr || out == nullptr || count <= 0)
        return -1;
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes, count);
    return 0;
}

QString EvpBase64Encode(const unsigned char* bytes, int count)
{
    if (bytes == nullptr || count <= 0)
        return QString("");
    std::vector<unsigned char> buffer(4 * ((static_cast<size_t>(count) + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(buffer.data(), bytes, count);
    return QString::fromLatin1(reinterpret_cast<const char*>(buffer.data()), length);
}

int EvpBase64Decode(const char* text, int length, unsigned char* out, int* outLength)
{
    if (text == nullptr || out == nullptr || outLength == nullptr || length < 0)
        return -1;
    int filling = 0;
    for (int i = length - 1; i >= 0 && text[i] == '='; --i)
        ++filling;
    const int decoded = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), length);
    if (decoded < 0)
        return -1;
    *outLength = std::max(0, decoded - filling);
    return 0;
}

int RandomBytes(unsigned char* buffer, int count)
{
    if (buffer == nullptr || count <= 0)
        return 0;
    return Platform::Random().Fill(buffer, static_cast<size_t>(count)) ? count : 0;
}

int RandomAlnum(int count, char* out)
{
    if (out == nullptr || count <= 0)
        return 0;
    const int wanted = std::min(count, 64);
    unsigned char random[64] = {'0'};
    if (!Platform::Random().Fill(random, static_cast<size_t>(wanted)))
        return 0;
    for (int i = 0; i < wanted; ++i) {
        const int b = static_cast<signed char>(random[i]);
        out[i] = kNonceAlphabet[(b < 0 ? -b : b) % 62];
    }
    return wanted;
}

QString AesCbcEncryptBase64(const unsigned char* bytes, int count, const QByteArray& key)
{
    if (count < 0 || (bytes == nullptr && count > 0))
        return QString("");
    unsigned char aes[16];
    aesKey(key, aes);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!context)
        return QString("");
    std::vector<unsigned char> cipher(static_cast<size_t>(count) + 16);
    int written = 0;
    int last = 0;
    static const unsigned char empty = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, aes, kIv) != 1 ||
        EVP_EncryptUpdate(context.get(), cipher.data(), &written, count > 0 ? bytes : &empty, count) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipher.data() + written, &last) != 1)
        return QString("");
    return EvpBase64Encode(cipher.data(), written + last);
}

QString AesCbcDecryptBase64(const char* text, int length, const QByteArray& key)
{
    if (text == nullptr || length <= 0)
        return QString("");
    std::vector<unsigned char> cipher(static_cast<size_t>(length) / 4 * 3 + 3);
    int cipherLength = 0;
    if (EvpBase64Decode(text, length, cipher.data(), &cipherLength) != 0 || cipherLength == 0)
        return QString("");
    unsigned char aes[16];
    aesKey(key, aes);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!context)
        return QString("");
    std::vector<unsigned char> plain(static_cast<size_t>(cipherLength) + 16);
    int written = 0;
    int last = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, aes, kIv) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, cipher.data(), cipherLength) != 1)
        return QString("");
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1)
        return QString("");
    return QString::fromLatin1(reinterpret_cast<const char*>(plain.data()), written + last);
}

QString HmacSha1Base64(const char* message, const char* key)
{
    if (message == nullptr || key == nullptr)
        return QString("");
    unsigned char digest[20];
    if (HmacSha1(reinterpret_cast<const unsigned char*>(message), static_cast<int>(std::strlen(message)),
                 reinterpret_cast<const unsigned char*>(key), static_cast<int>(std::strlen(key)),
                 digest) != 0)
        return QString("");
    return EvpBase64Encode(digest, 20);
}

void HmacSha1SelfTest()
{
    const QString text = HmacSha1Base64("hello world", "plinth");
    std::printf("hmacsha1 + base64 = %s\n", text.toLatin1().constData());
}

} // namespace SignFunctions
