#include "services/HttpBuffer.h"
#include "services/HttpParamParser.h"
#include "services/HttpParser.h"
#include "services/InsertTempZero.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Params = std::map<std::string, std::string>;

int parse(CHttpParser& parser, const std::string& text, int mode)
{
    return parser.Parse(text.c_str(), static_cast<int>(text.size()), mode);
}

TEST(PushParser, TableOfMessages)
{
    struct Case
    {
        const char* name;
        std::string text;
        int mode;
        int result;
        int kind;
        std::string path;
        std::string body;
        Params headers;
        Params params;
    };
    const std::string reply = "HTTP/1.1 200 OK\r\nCSeq: 3\r\nContent-Length: 10\r\n\r\n{\"code\":0}";
    const std::string push = "POST /push HTTP/1.1\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nhello";
    const std::string get = "GET /a?x=1&y=2 HTTP/1.1\r\nCSeq: 1\r\n\r\n";
    const Case cases[] = {
        {"a response",
         reply,
         2,
         int(reply.size()),
         3,
         "1.1 200 OK",
         "{\"code\":0}",
         {{"CSeq", "3"}, {"Content-Length", "10"}},
         {}},
        {"a push with the next message's bytes behind it",
         push + "HTTP/1.1 200 OK\r\n",
         2,
         int(push.size()),
         2,
         "/push ",
         "hello",
         {{"CSeq", "7"}, {"Content-Length", "5"}},
         {}},
        {"a GET in query mode",
         get,
         1,
         int(get.size()),
         1,
         "/a",
         "x=1&y=2 ",
         {{"CSeq", "1"}},
         {{"x", "1"}, {"y", "2 "}}},
        {"a GET in either mode",
         get,
         0,
         int(get.size()),
         1,
         "/a",
         "x=1&y=2 ",
         {{"CSeq", "1"}},
         {{"x", "1"}, {"y", "2 "}}},
        {"a GET in body mode", get, 2, int(get.size()), 1, "/a", "", {{"CSeq", "1"}}, {}},
        {"a GET without query keeps the blank",
         "GET /plain HTTP/1.1\r\n\r\n",
         0,
         23,
         1,
         "/plain ",
         "",
         {},
         {}},
        {"a repeated header keeps the later value",
         "GET /a HTTP/1.1\r\nCSeq: 5\r\nCSeq: 6\r\n\r\n",
         0,
         37,
         1,
         "/a ",
         "",
         {{"CSeq", "6"}},
         {}},
        {"a line without the separator ends the headers",
         "POST /p HTTP/1.1\r\nA: 1\r\nBroken\r\nB: 2\r\nContent-Length: 4\r\n\r\nbody",
         0,
         63,
         2,
         "/p ",
         "body",
         {{"A", "1"}},
         {}},
        {"an empty header value", "GET /abc HTTP/1.1\r\nX: \r\n\r\n", 0, 26, 1, "/abc ", "", {{"X", ""}}, {}},
        {"a first line of 9 characters", "GET /HTTP\r\n\r\n", 0, -1, 0, "", "", {}, {}},
        {"a response line of 9 characters", "HTTP/1.1 \r\n\r\n", 0, -1, 0, "", "", {}, {}},
        {"a request without a version", "GET /abcdefgh\r\n\r\n", 0, -1, 0, "", "", {}, {}},
        {"an apostrophe in the head", "GET /a'b HTTP/1.1\r\n\r\n", 0, -1, 0, "", "", {}, {}},
        {"an apostrophe in the body",
         "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\na'b",
         2,
         -1,
         0,
         "",
         "",
         {},
         {}},
        {"an apostrophe in an incomplete message", "POST /p HTTP/1.1\r\nX: '", 2, -1, 0, "", "", {}, {}},
        {"an apostrophe only in the next message",
         "GET /a HTTP/1.1\r\n\r\nPOST /b'",
         0,
         19,
         1,
         "/a ",
         "",
         {},
         {}},
        {"incomplete", "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", 2, 0, 0, "", "", {}, {}},
        {"unknown kind", "PUT /p HTTP/1.1\r\n\r\n", 0, -1, 0, "", "", {}, {}},
        {"a hostile length",
         "POST /p HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n",
         2,
         -1,
         0,
         "",
         "",
         {},
         {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        CHttpParser parser;
        EXPECT_EQ(parse(parser, entry.text, entry.mode), entry.result);
        EXPECT_EQ(parser.GetKind(), entry.kind);
        EXPECT_EQ(parser.GetPath(), entry.path);
        EXPECT_EQ(parser.GetBody(), entry.body);
        EXPECT_EQ(parser.headers, entry.headers);
        EXPECT_EQ(parser.paramParser.params, entry.params);
    }
}

TEST(PushParser, HeaderNamesCompareExactly)
{
    CHttpParser parser;
    ASSERT_GT(parse(parser, "GET /a HTTP/1.1\r\nCSeq: 5\r\nCSeq: 6\r\n\r\n", 0), 0);
    EXPECT_EQ(parser.GetHeader("CSeq"), "6");
    EXPECT_EQ(parser.GetHeader("cseq"), "");
    EXPECT_EQ(parser.GetHeader("Missing"), "");
}

TEST(PushParser, ANewMessageLeavesNothingOfTheLastOne)
{
    // One parser reads every message of the connection.
    CHttpParser parser;
    ASSERT_GT(parse(parser, "GET /a?x=1 HTTP/1.1\r\nCSeq: 1\r\nOld: yes\r\n\r\n", 0), 0);
    ASSERT_EQ(parser.GetBody(), "x=1 ");
    ASSERT_GT(parse(parser, "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 0), 0);
    EXPECT_EQ(parser.GetBody(), "hi");
    EXPECT_EQ(parser.GetHeader("Old"), "");
    EXPECT_EQ(parser.GetHeader("CSeq"), "");
    EXPECT_TRUE(parser.paramParser.params.empty());
    EXPECT_EQ(parser.GetPath(), "/p ");
    ASSERT_GT(parse(parser, "HTTP/1.1 404 Not Found\r\n\r\n", 0), 0);
    EXPECT_EQ(parser.GetBody(), "");
    EXPECT_EQ(parser.GetKind(), 3);
    EXPECT_EQ(parser.GetPath(), "1.1 404 Not Found");
}

TEST(PushParser, TheCallersTextIsLeftAsItWas)
{
    const std::string text = "GET /a?x=1 HTTP/1.1\r\nCSeq: 1\r\n\r\n";
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    const std::vector<char> before = bytes;
    CHttpParser parser(bytes.data(), static_cast<int>(text.size()), 0);
    EXPECT_EQ(parser.GetPath(), "/a");
    EXPECT_EQ(bytes, before);
}

TEST(PushParser, AFirstLineLongerThanItsBufferIsCutNotOverrun)
{
    CHttpParser parser;
    const std::string longReply = "HTTP/1.1 200 " + std::string(40000, 'x') + "\r\n\r\n";
    ASSERT_GT(parse(parser, longReply, 2), 0);
    EXPECT_EQ(parser.GetKind(), 3);
    EXPECT_EQ(parser.GetPath().size(), 32767u - 5u);
    // The version stands beyond the part that was kept.
    const std::string longRequest = "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(parse(parser, longRequest, 0), -1);
}

TEST(PushParser, AParserMadeWithTextParsesIt)
{
    const std::string text = "GET /a?k=v HTTP/1.1\r\n\r\n";
    CHttpParser parser(text.c_str(), static_cast<int>(text.size()), 1);
    EXPECT_EQ(parser.paramsMode, 1);
    EXPECT_EQ(parser.paramParser.params, (Params{{"k", "v "}}));
    CHttpParser empty;
    EXPECT_EQ(empty.GetKind(), 0);
    EXPECT_EQ(empty.GetPath(), "");
    EXPECT_EQ(empty.GetBody(), "");
    EXPECT_STREQ(empty.firstLine.data, "");
    EXPECT_EQ(empty.firstLine.capacity, 32768);
}

TEST(PushParamParser, TableOfQueryTexts)
{
    struct Case
    {
        const char* name;
        std::string text;
        Params params;
    };
    const Case cases[] = {
        {"two pairs", "x=1&y=2", {{"x", "1"}, {"y", "2"}}},
        {"the first value of a name wins", "a=1&a=2", {{"a", "1"}}},
        {"escapes and plus signs are kept", "%41=%42+c&+q=a+b", {{"%41", "%42+c"}, {"+q", "a+b"}}},
        {"one leading ampersand is dropped", "&x=1", {{"x", "1"}}},
        {"a trailing ampersand", "x=1&", {{"x", "1"}}},
        {"an empty value", "a=&b=2", {{"a", ""}, {"b", "2"}}},
        {"a segment without a value names nothing", "a&b=1", {{"b", "1"}}},
        {"a name cannot begin with a digit", "1x=2", {{"x", "2"}}},
        {"a lone equals sign", "=1&b=2", {{"b", "2"}}},
        {"no pairs", "novalue", {}},
        {"empty", "", {}},
        {"ampersands only", "&&&", {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        CHttpParamParser parser;
        EXPECT_TRUE(parser.Parse(entry.text.c_str(), static_cast<int>(entry.text.size())));
        EXPECT_EQ(parser.params, entry.params);
    }
}

TEST(PushParamParser, ReadsNoFurtherThanItsLengthOrTheText)
{
    CHttpParamParser parser("x=1&y=2", 3);
    EXPECT_EQ(parser.params, (Params{{"x", "1"}}));
    const char withNul[] = "x=1\0y=2";
    EXPECT_TRUE(parser.Parse(withNul, sizeof(withNul) - 1));
    EXPECT_EQ(parser.params, (Params{{"x", "1"}}));
    // A new parse starts from an empty map.
    EXPECT_TRUE(parser.Parse(nullptr, 5));
    EXPECT_TRUE(parser.params.empty());
}

TEST(PushTextTools, ATemporaryZeroEndsTheTextForItsBlockOnly)
{
    char text[] = "name: value";
    {
        CInsertTempZero zero(text + 4);
        EXPECT_STREQ(text, "name");
    }
    EXPECT_STREQ(text, "name: value");
    CHttpBuffer buffer(0);
    EXPECT_EQ(buffer.capacity, 1);
    EXPECT_STREQ(buffer.data, "");
    EXPECT_TRUE(HasNoApostrophe("plain"));
    EXPECT_FALSE(HasNoApostrophe("it's"));
}

TEST(PushParser, RandomMessagesNeverCrashOrClaimMoreThanGiven)
{
    std::mt19937 random(4120);
    const std::string pieces[] = {
        "GET ", "POST ", "HTTP/", "HTTP/1.1", "\r\n", "\r\n\r\n", "Content-Length: ",
        "3",    "-1",    ": ",    "CSeq: 4",  "?",    "&",        "=",
        "a",    "/p",    " ",     "'",        "%2",   "+"};
    CHttpParser parser;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 14);
        for (int i = 0; i < count; ++i) {
            if (random() % 5 == 0) {
                text += static_cast<char>(random());
            } else {
                text += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
            }
        }
        std::vector<char> exact(text.begin(), text.end());
        const int len = static_cast<int>(exact.size());
        const int mode = static_cast<int>(random() % 3);
        const int result = parser.Parse(exact.data(), len, mode);
        ASSERT_GE(result, -1);
        ASSERT_LE(result, len);
        if (result > 0) {
            ASSERT_GE(parser.GetKind(), 1);
            ASSERT_LE(parser.GetKind(), 3);
            ASSERT_EQ(std::memchr(exact.data(), '\'', static_cast<size_t>(result)), nullptr);
            ASSERT_LE(parser.GetBody().size(), static_cast<size_t>(result));
            (void)parser.GetPath();
        }
    }
}

} // namespace
