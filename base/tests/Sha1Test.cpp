#include "korvel/utils/Sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using Korvel::Utils::CSha1;
using Korvel::Utils::Sha1HashSize;
using Korvel::Utils::Sha1HexLength;

namespace {

std::string hexOf(CSha1& sha)
{
    char text[Sha1HexLength + 1];
    sha.hex(text, sizeof(text));
    return text;
}

std::string hexOfBytes(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string opensslSha1(const std::vector<unsigned char>& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr), 1);
    return hexOfBytes(md, n);
}

} // namespace

TEST(Sha1, PublishedVectorsIncludingEmptyAndMultiBlock)
{
    struct Case
    {
        std::string message;
        size_t repeat;
        const char* digest;
    };
    const Case cases[] = {
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         1, "a49b2446a02c645bf419f995b67091253a04a259"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"01234567012345670123456701234567", 20, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const Case& c : cases) {
        CSha1 sha;
        for (size_t i = 0; i < c.repeat; ++i) {
            sha.update(c.message.data(), c.message.size());
        }
        EXPECT_EQ(hexOf(sha), c.digest) << c.message << " x" << c.repeat;
    }
}

TEST(Sha1, DigestBytesMatchHexAndStayBigEndian)
{
    CSha1 sha;
    sha.update("abc", 3);
    unsigned char digest[Sha1HashSize];
    sha.final(digest, sizeof(digest));
    EXPECT_EQ(digest[0], 0xa9);
    EXPECT_EQ(digest[19], 0x9d);
    EXPECT_EQ(hexOfBytes(digest, sizeof(digest)), hexOf(sha));
}

// Lengths around the padding boundaries (55, 56, 63, 64 ...) fed in random
// pieces must agree with an independent implementation.
TEST(Sha1, AnyLengthInAnyPiecesMatchesOpenSsl)
{
    std::mt19937 rng(12345);
    for (size_t length = 0; length <= 300; ++length) {
        std::vector<unsigned char> data(length);
        for (auto& b : data) {
            b = static_cast<unsigned char>(rng());
        }
        CSha1 sha;
        size_t pos = 0;
        while (pos < length) {
            const size_t piece = std::min<size_t>(length - pos, 1 + rng() % 70);
            sha.update(data.data() + pos, piece);
            pos += piece;
        }
        ASSERT_EQ(hexOf(sha), opensslSha1(data)) << "length " << length;
    }
}

TEST(Sha1, FixedPieceSizesGiveTheSameDigest)
{
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    const std::string expected = opensslSha1(data);
    for (size_t piece : {1u, 63u, 64u, 65u, 128u, 999u}) {
        CSha1 sha;
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            sha.update(data.data() + pos, std::min(piece, data.size() - pos));
        }
        EXPECT_EQ(hexOf(sha), expected) << "piece " << piece;
    }
}

TEST(Sha1, FinishedHashIsStableAndNextBytesStartANewMessage)
{
    CSha1 sha;
    sha.update("hello", 5);
    const std::string first = hexOf(sha);
    EXPECT_EQ(hexOf(sha), first);

    sha.update("ignored", 0);
    sha.update(nullptr, 10);
    EXPECT_EQ(hexOf(sha), first);

    sha.update("abc", 3);
    EXPECT_EQ(hexOf(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, HexWritesTerminatorOnlyWhenThereIsRoom)
{
    CSha1 sha;
    char exact[Sha1HexLength + 1];
    exact[Sha1HexLength] = '#';
    sha.hex(exact, Sha1HexLength);
    EXPECT_EQ(exact[Sha1HexLength], '#');
    EXPECT_EQ(std::string(exact, Sha1HexLength), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    char roomy[Sha1HexLength + 2];
    roomy[Sha1HexLength] = '#';
    roomy[Sha1HexLength + 1] = '#';
    sha.hex(roomy, sizeof(roomy));
    EXPECT_EQ(roomy[Sha1HexLength], '\0');
    EXPECT_EQ(roomy[Sha1HexLength + 1], '#');
}

TEST(Sha1DeathTest, ShortOutputBuffersEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CSha1 sha;
    unsigned char small[Sha1HashSize];
    EXPECT_DEATH(sha.final(small, Sha1HashSize - 1), "hash != NULL && len >= Sha1HashSize");
    char text[Sha1HexLength];
    EXPECT_DEATH(sha.hex(text, Sha1HexLength - 1), "str != NULL && len >= Sha1HexLength");
}
