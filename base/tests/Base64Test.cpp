#include "korvel/utils/Base64.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

using Korvel::Utils::CBase64;

namespace {

int encodeText(const std::string& bytes, char* out, int outSize)
{
    return CBase64::encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), out, outSize);
}

// The test vectors of RFC 4648 (section 10), one for each length modulo 3 and
// each padding, and bytes with the high bit set, which a signed read would
// smear into the neighbouring characters. Each is written into a buffer of
// exactly its length and the zero, with a guard byte behind it.
TEST(Base64, EncodesTheStandardVectorsIntoAnExactBuffer)
{
    struct Case
    {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF", "/w=="},
        {"\xFF\xFF", "//8="},
        {"\xFF\xFF\xFF", "////"},
        {"\xFB\xEF\xBE", "++++"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {"\x80\x7F\x01", "gH8B"},
    };
    for (const Case& c : cases) {
        const int length = static_cast<int>(std::strlen(c.text));
        EXPECT_EQ(CBase64::encodedLength(static_cast<int>(c.bytes.size())), length) << c.text;
        char out[16];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(encodeText(c.bytes, out, length + 1), length) << c.text;
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[length + 1], '#') << "wrote past the buffer for " << c.text;
    }
}

// A buffer one byte short of the encoding and its zero is refused whole and
// left as it was; so are empty input and null pointers.
TEST(Base64, RefusesAShortBufferAndEmptyInputWithoutWriting)
{
    struct Case
    {
        std::string bytes;
        int outSize;
    };
    const Case cases[] = {
        {"f", 4}, {"fo", 4}, {"foo", 4}, {"foob", 8}, {"foobar", 8}, {"foobar", 0}, {"", 16},
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(encodeText(c.bytes, out, c.outSize), -1) << c.bytes << " into " << c.outSize;
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#')) << c.bytes;
    }
    char out[16] = "keep";
    const unsigned char byte = 'f';
    EXPECT_EQ(CBase64::encode(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(CBase64::encode(&byte, 1, nullptr, 16), -1);
    EXPECT_EQ(CBase64::encode(&byte, -1, out, sizeof out), -1);
    EXPECT_STREQ(out, "keep");
}

// The length of an encoding at the edges of its groups and of an int.
TEST(Base64, EncodedLengthRoundsUpToWholeGroupsAndRefusesWhatAnIntCannotHold)
{
    struct Case
    {
        int length;
        int encoded;
    };
    const Case cases[] = {
        {0, 0},
        {1, 4},
        {2, 4},
        {3, 4},
        {4, 8},
        {20, 28},
        {-1, -1},
        {INT_MIN, -1},
        // The largest input whose encoding an int still holds, and the next.
        {(INT_MAX / 4) * 3, (INT_MAX / 4) * 4},
        {(INT_MAX / 4) * 3 + 1, -1},
        {INT_MAX, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CBase64::encodedLength(c.length), c.encoded) << c.length;
    }
}

} // namespace
