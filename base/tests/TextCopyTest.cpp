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
