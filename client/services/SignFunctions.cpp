#include "services/SignFunctions.h"
#include "platform/Platform.h"

#include <QtGlobal>

#include <openssl/err.h>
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

MD5Context::~MD5Context()
{
    EVP_MD_CTX_free(digest);
}

void MD5Init(MD5Context* context)
{
    if (context->digest == nullptr)
        context->digest = EVP_MD_CTX_new();
    if (context->digest != nullptr && EVP_DigestInit_ex(context->digest, EVP_md5(), nullptr) != 1) {
        char reason[256] = {0};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        qWarning("MD5 is not available from the cipher library (%s); nothing is signed with it", reason);
        EVP_MD_CTX_free(context->digest);
        context->digest = nullptr;
    }
}

void MD5Update(MD5Context* context, const unsigned char* bytes, size_t count)
{
    if (context->digest != nullptr && count > 0 && EVP_DigestUpdate(context->digest, bytes, count) != 1) {
        // A message with bytes missing has no digest at all.
        EVP_MD_CTX_free(context->digest);
        context->digest = nullptr;
    }
}

bool MD5Final(MD5Context* context, unsigned char digest[16])
{
    unsigned char made[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done =
        context->digest != nullptr && EVP_DigestFinal_ex(context->digest, made, &length) == 1 && length == 16;
    if (done)
        std::memcpy(digest, made, 16);
    EVP_MD_CTX_free(context->digest);
    context->digest = nullptr;
    return done;
}

bool HashMd5(const char* text, unsigned char digest[16])
{
    MD5Context context;
    MD5Init(&context);
    if (text != nullptr)
        MD5Update(&context, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
    return MD5Final(&context, digest);
}

int HashMd5HexUpper(const char* text, char out[33])
{
    unsigned char digest[16];
    if (!HashMd5(text, digest)) {
        out[0] = '\0';
        return -1;
    }
    toHex(digest, 16, "0123456789ABCDEF", out);
    out[32] = '\0';
    return 0;
}

int HashMd5HexLower(const char* text, char out[33])
{
    unsigned char digest[16];
    if (!HashMd5(text, digest)) {
        out[0] = '\0';
        return -1;
    }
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
                   nullptr) != 1) {
        ERR_clear_error();
        qWarning("SHA-1 is not available from the cipher library; nothing is signed with it");
        return -1;
    }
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
