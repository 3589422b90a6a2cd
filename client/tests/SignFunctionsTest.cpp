#include "services/Base64.h"
#include "services/SignFunctions.h"
#include "services/SignUtil.h"
#include "tests/PlatformFakes.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

using namespace SignFunctions;

namespace {

std::string hex(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string md5Hex(const std::string& text)
{
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[16];
    MD5Final(&context, digest);
    return hex(digest, 16);
}

std::string sha1Hex(const std::string& text)
{
    unsigned char digest[20] = {0};
    EXPECT_EQ(
        HashSha1(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), digest),
        0);
    return hex(digest, 20);
}

std::string hmacHex(const std::string& key, const std::string& message)
{
    unsigned char digest[20];
    EXPECT_EQ(HmacSha1(reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<int>(message.size()), reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<int>(key.size()), digest),
              0);
    return hex(digest, 20);
}

std::string evpHex(const EVP_MD* md, const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
    return hex(digest, length);
}

std::string base64(const std::string& bytes)
{
    return Base64::Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

} // namespace

TEST(SignFunctions, Md5MatchesRfc1321)
{
    const std::pair<std::string, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(md5Hex(v.first), v.second) << v.first;
    // The block boundaries, and input fed in uneven pieces.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        const std::string text(length, 'x');
        EXPECT_EQ(md5Hex(text), evpHex(EVP_md5(), text)) << length;
        MD5Context context;
        MD5Init(&context);
        for (size_t i = 0; i < length; i += 7)
            MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()) + i,
                      std::min<size_t>(7, length - i));
        unsigned char digest[16];
        MD5Final(&context, digest);
        EXPECT_EQ(hex(digest, 16), evpHex(EVP_md5(), text)) << length;
        const unsigned char zero[sizeof(MD5Context)] = {0};
        EXPECT_EQ(std::memcmp(&context, zero, sizeof context), 0) << "the final step wipes the context";
    }
    char upper[33];
    EXPECT_EQ(HashMd5HexUpper("abc", upper), 0);
    EXPECT_STREQ(upper, "900150983CD24FB0D6963F7D28E17F72");
    char lower[33];
    HashMd5HexLower("abc", lower);
    EXPECT_STREQ(lower, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SignFunctions, Sha1MatchesFips180AndRefusesBadArguments)
{
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    unsigned char digest[20] = {7};
    const unsigned char byte = 1;
    EXPECT_EQ(HashSha1(nullptr, 3, digest), -1);
    EXPECT_EQ(HashSha1(&byte, -1, digest), -1);
    EXPECT_EQ(HashSha1(&byte, 1, nullptr), -1);
    EXPECT_EQ(digest[0], 7);
}

TEST(SignFunctions, HmacSha1MatchesRfc2202)
{
    EXPECT_EQ(hmacHex(std::string(20, '\x0b'), "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hmacHex("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmacHex(std::string(20, '\xaa'), std::string(50, '\xdd')),
              "125d7342b9ac11cd91a39af48aa17b4f63f175d3");
    EXPECT_EQ(hmacHex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
    EXPECT_EQ(hmacHex(std::string(80, '\xaa'),
                      "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
              "e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
    // A key of 65 bytes is replaced by its digest; one of 64 bytes is used as it is.
    const std::string key65(65, 'k');
    unsigned char hashed[20];
    HashSha1(reinterpret_cast<const unsigned char*>(key65.data()), 65, hashed);
    EXPECT_EQ(hmacHex(key65, "m"), hmacHex(std::string(reinterpret_cast<char*>(hashed), 20), "m"));
    EXPECT_NE(hmacHex(std::string(64, 'k'), "m"), hmacHex(std::string(63, 'k'), "m"));
    EXPECT_EQ(HmacSha1Base64("hello world", nullptr), QString(""));
    EXPECT_EQ(HmacSha1Base64("what do ya want for nothing?", "Jefe"),
              QString("7/zfauXrL6LSdBbV8YTfnCWafHk="));
}

TEST(SignFunctions, Base64FollowsRfc4648)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(base64(v.first), v.second);
        if (!v.first.empty()) {
            char raw[16] = {0};
            EXPECT_EQ(Base64EncodeRaw(reinterpret_cast<const unsigned char*>(v.first.data()),
                                      static_cast<int>(v.first.size()), raw),
                      0);
            EXPECT_EQ(std::string(raw), v.second);
            EXPECT_EQ(EvpBase64Encode(reinterpret_cast<const unsigned char*>(v.first.data()),
                                      static_cast<int>(v.first.size())),
                      QString::fromStdString(v.second));
            unsigned char decoded[16];
            int decodedLength = 0;
            EXPECT_EQ(
                EvpBase64Decode(v.second.data(), static_cast<int>(v.second.size()), decoded, &decodedLength),
                0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), static_cast<size_t>(decodedLength)),
                      v.first);
        }
    }
    char raw[8];
    EXPECT_EQ(Base64EncodeRaw(nullptr, 3, raw), -1);
    EXPECT_EQ(Base64EncodeRaw(reinterpret_cast<const unsigned char*>("a"), 0, raw), -1);
    unsigned char out[8];
    int length = 0;
    EXPECT_EQ(EvpBase64Decode("abc", 3, out, &length), -1);
}

TEST(SignFunctions, Base64DecodeSkipsSpaceAndReportsBadInput)
{
    struct Case
    {
        const char* text;
        size_t capacity;
        bool ok;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"Zm9v\r\n YmFy", 16, true, "foobar", ""},
        {"\tZm9vYg==ignored", 16, true, "foob", ""},
        {"", 16, true, "", ""},
        {"Zm9vYmE", 16, false, "", "Base64::Decode: Invalid character in base64 string.\n"},
        {"Zm9-", 16, false, "", "Base64::Decode: Invalid character in base64 string.\n"},
        {"Zm9vYmFy", 5, false, "", "Base64::Decode: Input array for base64 decoding not big enough.\n"},
        {"Zm9vYmFy", 6, true, "foobar", ""},
    };
    for (const Case& c : cases) {
        unsigned char out[16] = {0};
        size_t count = c.capacity;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Base64::Decode(c.text, out, count), c.ok) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.bytes) << c.text;
        }
    }
}

TEST(SignFunctions, AesCbcMatchesTheCommandLineToolAndRoundTrips)
{
    const std::string hello = "hello world";
    const auto* bytes = reinterpret_cast<const unsigned char*>(hello.data());
    EXPECT_EQ(AesCbcEncryptBase64(bytes, 11, "0123456789abcdef"), QString("ae8eml5Cfc3J+RL7l04jkw=="));
    EXPECT_EQ(AesCbcEncryptBase64(bytes, 11, "abc"), QString("XRoGIK62P4NrDYyctvsBMQ=="));
    EXPECT_EQ(AesCbcEncryptBase64(bytes, 11, "0123456789abcdefIGNORED"), QString("ae8eml5Cfc3J+RL7l04jkw=="));
    const std::string sixteen(16, 'p');
    EXPECT_EQ(AesCbcEncryptBase64(reinterpret_cast<const unsigned char*>(sixteen.data()), 16, "k").size(),
              44);
    EXPECT_EQ(AesCbcEncryptBase64(reinterpret_cast<const unsigned char*>(sixteen.data()), 15, "k").size(),
              24);
    const QByteArray cipher = QByteArray("ae8eml5Cfc3J+RL7l04jkw==");
    EXPECT_EQ(AesCbcDecryptBase64(cipher.constData(), static_cast<int>(cipher.size()), "0123456789abcdef"),
              QString("hello world"));
    // Not Base64, or a wrong key: an empty text, never a negative length.
    EXPECT_EQ(AesCbcDecryptBase64("abc", 3, "0123456789abcdef"), QString(""));
    EXPECT_EQ(AesCbcDecryptBase64(cipher.constData(), static_cast<int>(cipher.size()), "wrong key 123456"),
              QString(""));
}

TEST(SignFunctions, AesMatchesFips197ThroughTheCipherBlock)
{
    // FIPS-197 C.1: one AES-128 block. CBC with a zero vector and no filling
    // is that block cipher, so the same EVP path must give the standard's text.
    const unsigned char key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const unsigned char plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const unsigned char zeroIv[16] = {0};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int written = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, zeroIv), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    ASSERT_EQ(EVP_EncryptUpdate(context, out, &written, plain, 16), 1);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // The product's function over the same key: its first block is
    // AES(plain XOR the fixed vector), which the reference block cipher gives too.
    const QString ours = AesCbcEncryptBase64(plain, 16, QByteArray(reinterpret_cast<const char*>(key), 16));
    unsigned char decoded[48];
    int decodedLength = 0;
    const QByteArray text = ours.toLatin1();
    ASSERT_EQ(EvpBase64Decode(text.constData(), static_cast<int>(text.size()), decoded, &decodedLength), 0);
    ASSERT_EQ(decodedLength, 32);
    unsigned char mixed[16];
    const char* iv = "7hQm2xRkT9pWbN4s";
    for (int i = 0; i < 16; ++i)
        mixed[i] = plain[i] ^ static_cast<unsigned char>(iv[i]);
    context = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    ASSERT_EQ(EVP_EncryptUpdate(context, out, &written, mixed, 16), 1);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(hex(decoded, 16), hex(out, 16));
}

TEST(SignUtil, CommandsGiveTheStandardDigests)
{
    CSignUtil* sign = CSignUtil::Instance();
    EXPECT_EQ(sign, CSignUtil::Instance());
    EXPECT_EQ(sign->Md5HexUpper("abc"), QString("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(sign->Sha1Base64("abc"), QString("qZk+NkcGgWq6PiVxeFDCbJzQ2J0="));
    // The empty text has a digest of its own, not twenty zero bytes.
    EXPECT_EQ(sign->Sha1Base64(""), QString("2jmj7l5rSw0yVb/vlWAYkK/YBwk="));
    EXPECT_EQ(sign->RequestSign("", "", ""), QString("2jmj7l5rSw0yVb/vlWAYkK/YBwk="));
    EXPECT_EQ(sign->RequestSign("a", "b", "c"), sign->Sha1Base64("abc"));
    EXPECT_EQ(sign->RequestSign("ab", "c", ""), sign->Sha1Base64("abc"));
    // The composition is signed over its first 256 bytes.
    const std::string nonce(200, 'n');
    const std::string created(100, 'c');
    const std::string first256 = nonce + std::string(56, 'c');
    EXPECT_EQ(sign->RequestSign(nonce.c_str(), created.c_str(), "pw"), sign->Sha1Base64(first256.c_str()));
    EXPECT_EQ(sign->Md5HexUpper(nullptr), QString(""));
    EXPECT_EQ(sign->RequestSign("a", nullptr, "c"), QString(""));
}

TEST(SignUtil, NoncesUseTheAlphabetAndFailClosed)
{
    FakeRandom random;
    Platform::SetRandom(&random);
    CSignUtil* sign = CSignUtil::Instance();
    const QString alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    // Bytes as signed numbers: |b| mod 62.
    random.pattern = {0, 1, 61, 62, 0x80, 0xFF, 0xC2};
    EXPECT_EQ(sign->CreateNonce(7), QString("ab0aeba"));
    random.pattern.clear();
    EXPECT_EQ(sign->CreateNonce(16).size(), 16);
    EXPECT_EQ(sign->CreateNonce(100).size(), 64);
    // A page's huge length gets the same 64, not a buffer of that size.
    EXPECT_EQ(sign->CreateNonce(std::numeric_limits<int>::max()).size(), 64);
    EXPECT_EQ(sign->CreateNonce(0), QString(""));
    EXPECT_EQ(sign->CreateNonce(-3), QString(""));
    // A failed random source gives no nonce rather than a predictable one.
    random.fail = true;
    EXPECT_EQ(sign->CreateNonce(16), QString(""));
    Platform::SetRandom(nullptr);
    const QString real = sign->CreateNonce(64);
    ASSERT_EQ(real.size(), 64);
    for (const QChar c : real)
        EXPECT_TRUE(alphabet.contains(c)) << c.toLatin1();
}

TEST(SignUtil, EncryptAndDecryptRoundTripWithTheSuffix)
{
    CSignUtil* sign = CSignUtil::Instance();
    const QString cipher = sign->Encrypt("payload");
    const QByteArray expectedPlain = QByteArray("payload") + "Vd8nLq3ZsYwe";
    EXPECT_EQ(cipher, AesCbcEncryptBase64(reinterpret_cast<const unsigned char*>(expectedPlain.constData()),
                                          static_cast<int>(expectedPlain.size()), QByteArray()));
    // Only a result longer than 24 characters loses the key and the suffix.
    EXPECT_EQ(sign->Decrypt(cipher), QString("payloadVd8nLq3ZsYwe"));
    EXPECT_EQ(sign->Decrypt(sign->Encrypt("a longer payload text")), QString("a longer payload text"));
}
