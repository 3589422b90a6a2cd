#include "korvel/utils/TextCopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Korvel::Utils::copyText;

namespace {

// Every copy leaves the field terminated within its size and never writes
// past it: the byte after the field is a guard that must stay as it was.
TEST(TextCopy, CutsAtTheFieldAndAlwaysTerminates)
{
    struct Case
    {
        const char* text;
        size_t size;
        const char* stored;
    };
    const Case cases[] = {
        {"abc", 8, "abc"},          {"abcdefg", 8, "abcdefg"}, // exactly fits with its zero
        {"abcdefgh", 8, "abcdefg"},                            // one too long: cut, still terminated
        {"abcdefghijkl", 4, "abc"}, {"", 8, ""},
        {nullptr, 8, ""},           {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char field[17];
        std::memset(field, '#', sizeof field);
        const size_t copied = copyText(field, c.size, c.text);
        EXPECT_STREQ(field, c.stored) << (c.text ? c.text : "(null)") << " into " << c.size;
        EXPECT_EQ(copied, std::strlen(c.stored));
        EXPECT_EQ(field[c.size], '#') << "wrote past a field of " << c.size;
    }
}

// A text of known length at the field's edge: the length that leaves just
// room for the zero is copied whole, one more is cut by exactly one, and the
// zero always lands right after what was copied, inside the field.
TEST(TextCopy, KnownLengthFillsTheFieldExactlyOrIsCutByOne)
{
    struct Case
    {
        size_t length;
        size_t size;
        const char* stored;
    };
    const Case cases[] = {
        {7, 8, "ABCDEFG"}, // exact fit: seven characters and the zero
        {8, 8, "ABCDEFG"}, // one too long
        {6, 8, "ABCDEF"},  {1, 2, "A"}, {2, 2, "A"}, {1, 1, ""}, {0, 1, ""},
    };
    // No zero anywhere in the source: only the length stops the copy.
    const char source[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    for (const Case& c : cases) {
        char field[17];
        std::memset(field, '#', sizeof field);
        const size_t copied = copyText(field, c.size, source, c.length);
        EXPECT_EQ(std::string(field, std::strlen(c.stored) + 1),
                  std::string(c.stored, std::strlen(c.stored) + 1))
            << c.length << " into " << c.size;
        EXPECT_EQ(copied, std::strlen(c.stored)) << c.length << " into " << c.size;
        EXPECT_EQ(field[c.size], '#') << "wrote past a field of " << c.size;
    }
    // The same edge through the array form.
    char eight[8];
    EXPECT_EQ(copyText(eight, source, 7), 7u);
    EXPECT_EQ(std::string(eight), "ABCDEFG");
    EXPECT_EQ(copyText(eight, source, 8), 7u);
    EXPECT_EQ(std::string(eight), "ABCDEFG");
    EXPECT_EQ(copyText(eight, "abcdefg"), 7u);
    EXPECT_EQ(std::string(eight), "abcdefg");
}

TEST(TextCopy, ReadsNoFurtherThanTheFieldHolds)
{
    // A source field without its zero (as a token field can arrive) is read
    // only as far as the target can hold.
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    char field[4];
    EXPECT_EQ(copyText(field, unterminated), 3u);
    EXPECT_STREQ(field, "wxy");

    // A size of 0 leaves the field alone; a known length stops before a zero
    // would and is cut to the field as well.
    char untouched[2] = {'#', '#'};
    EXPECT_EQ(copyText(untouched, 0, "abc"), 0u);
    EXPECT_EQ(untouched[0], '#');
    const std::string body("a\0bcdef", 7);
    char record[6];
    EXPECT_EQ(copyText(record, body.data(), body.size()), 5u);
    EXPECT_EQ(std::string(record, 5), std::string("a\0bcd", 5));
    EXPECT_EQ(record[5], '\0');
    EXPECT_EQ(copyText(record, body.data(), 2), 2u);
    EXPECT_EQ(record[2], '\0');
}

} // namespace
