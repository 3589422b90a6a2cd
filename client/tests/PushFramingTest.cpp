#include "services/HttpParser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Framed
{
    int result;
    int bodyOffset;
    int contentLength;
};

Framed frame(const std::string& text)
{
    Framed framed{0, -7, -7};
    framed.result = GetHttpMessageLength(text.c_str(), static_cast<int>(text.size()), &framed.bodyOffset,
                                         &framed.contentLength);
    return framed;
}

// A POST head of exactly 100 bytes stating a body of 20.
std::string postHead100()
{
    std::string head = "POST /push HTTP/1.1\r\nContent-Length: 20\r\nX-Pad: ";
    head += std::string(100 - head.size() - 4, 'p');
    head += "\r\n\r\n";
    return head;
}

TEST(PushFraming, TableOfMessagesAndTheirLengths)
{
    const std::string getHead = "GET /a HTTP/1.1\r\nContent-Length: 30\r\nCSeq: 1\r\n\r\n";
    const std::string post = postHead100();
    ASSERT_EQ(post.size(), 100u);
    const std::string reply = "HTTP/1.1 200 OK\r\nCSeq: 3\r\nContent-Length: 2\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string text;
        int result;
        int bodyOffset;
        int contentLength;
    };
    const Case cases[] = {
        {"a GET ignores its length header", getHead, int(getHead.size()), 0, 0},
        {"a GET with bytes after its head", getHead + "POST ", int(getHead.size()), 0, 0},
        {"POST with 19 of 20 body bytes", post + std::string(19, 'b'), 0, 100, 20},
        {"POST with its 20 body bytes", post + std::string(20, 'b'), 120, 100, 20},
        {"POST with 30 bytes after the head", post + std::string(30, 'b'), 120, 100, 20},
        {"response with its body", reply + "{}", int(reply.size()) + 2, int(reply.size()), 2},
        {"response missing a body byte", reply + "{", 0, int(reply.size()), 2},
        {"no blank after the colon", "POST /p HTTP/1.1\r\nContent-Length:20\r\n\r\n", 39, 0, 0},
        {"lower-case header name", "POST /p HTTP/1.1\r\ncontent-length: 5\r\n\r\n", 39, 0, 0},
        {"no length header counts as 0", "POST /p HTTP/1.1\r\nCSeq: 1\r\n\r\n", 29, 0, 0},
        {"atoi-style value", "POST /p HTTP/1.1\r\nContent-Length:  +3xyz\r\n\r\nabc", 47, 44, 3},
        {"empty value", "POST /p HTTP/1.1\r\nContent-Length: \r\n\r\n", 38, 38, 0},
        {"head not ended", "POST /p HTTP/1.1\r\nContent-Length: 3\r\n", 0, -7, -7},
        {"unknown kind", "PUT /p HTTP/1.1\r\n\r\n", -1, -7, -7},
        {"lower-case method", "get /p HTTP/1.1\r\n\r\n", -1, -7, -7},
        {"GET without its blank", "GET/p HTTP/1.1\r\n\r\n", -1, -7, -7},
        {"the first word cut by the read", "POS", 0, -7, -7},
        {"nothing yet", "", 0, -7, -7},
        {"a word no kind begins with", "HTX", -1, -7, -7},
        // The length is looked for in the head only.
        {"length words only in the body", "POST /p HTTP/1.1\r\nCSeq: 1\r\n\r\nContent-Length: 9\r\n", 29, 0,
         0},
        {"length words only in the next message",
         "HTTP/1.1 200 OK\r\nCSeq: 1\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 28, 0, 0},
        {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -1, 0, 0},
        {"length above the cap", "POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", -1, 0, 0},
        {"length beyond int", "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -1, 0, 0},
        {"length at the cap, body still coming", "POST /p HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 0, 45,
         1048576},
        {"minus zero", "POST /p HTTP/1.1\r\nContent-Length: -0\r\n\r\n", 40, 40, 0},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const Framed framed = frame(entry.text);
        EXPECT_EQ(framed.result, entry.result);
        EXPECT_EQ(framed.bodyOffset, entry.bodyOffset);
        EXPECT_EQ(framed.contentLength, entry.contentLength);
    }
}

TEST(PushFraming, ReadsOnlyTheBytesItIsGiven)
{
    // The length header stands beyond len: the message is complete without it.
    const std::string text = "POST /p HTTP/1.1\r\n\r\nContent-Length: 5\r\n";
    EXPECT_EQ(GetHttpMessageLength(text.c_str(), 20, nullptr, nullptr), 20);
    // The head's end beyond len: more bytes are needed.
    EXPECT_EQ(GetHttpMessageLength(text.c_str(), 19, nullptr, nullptr), 0);
    EXPECT_EQ(GetHttpMessageLength(nullptr, 10, nullptr, nullptr), -1);
    EXPECT_EQ(GetHttpMessageLength(text.c_str(), -1, nullptr, nullptr), -1);
}

TEST(PushFraming, AHeadThatNeverEndsIsRefusedOnceItPassesTheCap)
{
    const size_t cap = 64 * 1024;
    std::string text = "POST /p HTTP/1.1\r\nX: ";
    text += std::string(cap - text.size() - 1, 'x');
    EXPECT_EQ(frame(text).result, 0);
    text += 'x';
    EXPECT_EQ(frame(text).result, -1);
    // A head that just fits still frames.
    std::string fits = "GET /p HTTP/1.1\r\nX: ";
    fits += std::string(cap - fits.size() - 4, 'x') + "\r\n\r\n";
    EXPECT_EQ(frame(fits).result, 65536);
}

TEST(PushFraming, RandomCutsAndBytesNeverFrameBeyondTheText)
{
    std::mt19937 random(4119);
    const std::string pieces[] = {"GET ", "POST ", "HTTP/", "\r\n",    "\r\n\r\n", "Content-Length: ",
                                  "-",    "12",    "999",   "1048576", ": ",       "x",
                                  "\0",   "'",     "?",     "&",       "=",        " "};
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            if (random() % 4 == 0) {
                text += static_cast<char>(random());
            } else {
                text += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
            }
        }
        // An exact-size heap copy, so a read past len shows under the address
        // sanitizer.
        std::vector<char> exact(text.begin(), text.end());
        const int len = static_cast<int>(exact.size());
        int bodyOffset = -7;
        int contentLength = -7;
        const int result = GetHttpMessageLength(exact.data(), len, &bodyOffset, &contentLength);
        ASSERT_GE(result, -1);
        ASSERT_LE(result, len);
        if (result > 0) {
            ASSERT_GE(contentLength, 0);
            ASSERT_LE(contentLength, kMaxHttpContentLength);
            ASSERT_LE(bodyOffset, result);
            // The same message framed alone frames the same.
            ASSERT_EQ(GetHttpMessageLength(exact.data(), result, nullptr, nullptr), result);
        }
    }
}

} // namespace
