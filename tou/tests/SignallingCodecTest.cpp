#include "SignallingTestSupport.h"

#include <korvel/tou/p2psdk/P2PHttpMsg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Korvel::Tou;
using SignallingTest::CGuardedBytes;

namespace {

const char kBody[] = "<body><a>1</a></body>";

template <size_t Width> void setText(char (&field)[Width], const std::string& text)
{
    ASSERT_LT(text.size(), Width);
    memcpy(field, text.c_str(), text.size() + 1);
}

P2PHttpMsg request(int kind, const char* target, int cseq)
{
    P2PHttpMsg msg;
    msg.kind = kind;
    setText(msg.target, target);
    msg.cseq = cseq;
    return msg;
}

P2PHttpMsg response(int status, const char* reason, int cseq)
{
    P2PHttpMsg msg;
    msg.kind = kHttpMsgResponse;
    msg.status = status;
    setText(msg.reason, reason);
    msg.cseq = cseq;
    return msg;
}

void withBody(P2PHttpMsg& msg, const char* body)
{
    msg.body = body;
    msg.contentLength = static_cast<int>(strlen(body));
}

// The written text, or "<-1>" when the writer refused.
std::string written(const P2PHttpMsg& msg, int size = kHttpMsgBufferSize)
{
    std::vector<char> buffer(static_cast<size_t>(size));
    const int length = buildHttpMsg(&msg, buffer.data(), size);
    if (length < 0) {
        return "<" + std::to_string(length) + ">";
    }
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Every text field ends within its width: a reader that forgot a terminator
// shows up here as well as in the guard page.
template <size_t Width> bool terminated(const char (&field)[Width])
{
    return memchr(field, '\0', Width) != nullptr;
}

bool allTerminated(const P2PHttpMsg& m)
{
    return terminated(m.target) && terminated(m.reason) && terminated(m.host) && terminated(m.date) &&
           terminated(m.version) && terminated(m.contentType) && terminated(m.wsse.username) &&
           terminated(m.wsse.passwordDigest) && terminated(m.wsse.nonce) && terminated(m.wsse.created) &&
           terminated(m.wsse.realm);
}

class SignallingCodec : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedMode = getKvMethodMode();
        setKvMethodMode(0);
    }
    void TearDown() override { setKvMethodMode(m_savedMode); }

    // Reads text placed right before a guard page.
    int parse(const std::string& text, P2PHttpMsg& msg)
    {
        const char* placed = m_guarded.place(text);
        m_placed = placed;
        return parseHttpMsg(&msg, placed, static_cast<int>(text.size()));
    }

    CGuardedBytes m_guarded{3 * 4096};
    const char* m_placed = nullptr;

private:
    int m_savedMode = 0;
};

TEST_F(SignallingCodec, WritesHeadLinesInTheirFixedOrderAndOnlyWhenDue)
{
    P2PHttpMsg full = response(200, "OK", 1);
    setText(full.host, "10.0.0.1:7000");
    setText(full.version, "5.0.0");
    setText(full.date, "2016-06-21T10:00:00+08:00");
    withBody(full, "hello");

    P2PHttpMsg postWithBody = request(kHttpMsgPost, "/device/DEV001/p2p-channel", 42);
    withBody(postWithBody, kBody);

    struct Case
    {
        const char* name;
        P2PHttpMsg msg;
        int kvMode;
        std::string expected;
    } cases[] = {
        {"get without body has no length", request(kHttpMsgGet, "/online/relay", 7), 0,
         "GET /online/relay HTTP/1.1\r\nCSeq: 7\r\n\r\n"},
        {"post without body says length 0", request(kHttpMsgPost, "/p", 7), 0,
         "POST /p HTTP/1.1\r\nCSeq: 7\r\nContent-Length: 0\r\n\r\n"},
        {"body brings an empty content type", postWithBody, 0,
         "POST /device/DEV001/p2p-channel HTTP/1.1\r\nCSeq: 42\r\nContent-Type: \r\nContent-Length: "
         "21\r\n\r\n" +
             std::string(kBody)},
        {"prefixed get", request(kHttpMsgGet, "/a", -5), 1, "KVGET /a HTTP/1.1\r\nCSeq: -5\r\n\r\n"},
        {"prefixed post", request(kHttpMsgPost, "/a", 0), 1,
         "KVPOST /a HTTP/1.1\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n"},
        {"response keeps the space before an empty reason", response(200, "", 9), 1,
         "HTTP/1.1 200 \r\nCSeq: 9\r\n\r\n"},
        {"every optional line", full, 0,
         "HTTP/1.1 200 OK\r\nHost: 10.0.0.1:7000\r\nX-TBPV: 5.0.0\r\nDate: 2016-06-21T10:00:00+08:00\r\n"
         "CSeq: 1\r\nContent-Type: \r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const Case& c : cases) {
        setKvMethodMode(c.kvMode);
        EXPECT_EQ(written(c.msg), c.expected) << c.name;
    }
}

TEST_F(SignallingCodec, WritesTheTokenOfARequestAndTheChallengeOfAResponse)
{
    P2PHttpMsg signedRequest = request(kHttpMsgGet, "/online/relay", 3);
    signedRequest.hasWsse = 1;
    setText(signedRequest.wsse.username, "alice");
    setText(signedRequest.wsse.passwordDigest, "EpAfi6LGGDn6FJL+VbVmbnSf7+8=");
    setText(signedRequest.wsse.nonce, "-1234567");
    setText(signedRequest.wsse.created, "2016-06-21T02:00:00Z");
    setText(signedRequest.wsse.realm, "RUZ2U");
    setKvMethodMode(1);
    EXPECT_EQ(written(signedRequest),
              "KVGET /online/relay HTTP/1.1\r\nCSeq: 3\r\nAuthorization: WSSE profile=\"UsernameToken\"\r\n"
              "X-WSSE: UsernameToken Username=\"alice\", PasswordDigest=\"EpAfi6LGGDn6FJL+VbVmbnSf7+8=\", "
              "Nonce=\"-1234567\", Created=\"2016-06-21T02:00:00Z\"\r\n\r\n");

    // A challenge without its own Date sends the token's time as the Date.
    P2PHttpMsg challenge = response(401, "Unauthorized", 3);
    challenge.hasWsse = 1;
    setText(challenge.wsse.created, "2016-06-21T02:00:00Z");
    EXPECT_EQ(written(challenge), "HTTP/1.1 401 Unauthorized\r\nCSeq: 3\r\n"
                                  "WWW-Authenticate: WSSE realm=\"tembra\", profile=\"UsernameToken\"\r\n"
                                  "Date: 2016-06-21T02:00:00Z\r\n\r\n");
    setText(challenge.date, "2016-06-21T03:00:00Z");
    EXPECT_EQ(written(challenge),
              "HTTP/1.1 401 Unauthorized\r\nDate: 2016-06-21T03:00:00Z\r\nCSeq: 3\r\n"
              "WWW-Authenticate: WSSE realm=\"tembra\", profile=\"UsernameToken\"\r\n\r\n");

    P2PHttpMsg built = response(0, "", 11);
    buildUnauthorized(&built);
    P2PHttpMsg back;
    const std::string text = written(built);
    ASSERT_GT(parse(text, back), 0) << text;
    EXPECT_EQ(back.kind, kHttpMsgResponse);
    EXPECT_EQ(back.status, 401);
    EXPECT_STREQ(back.reason, "Unauthorized");
    EXPECT_EQ(back.cseq, 11);
    EXPECT_STREQ(back.date, built.wsse.created);
    EXPECT_GE(strlen(back.date), 20u);
}

TEST_F(SignallingCodec, WriterRefusesWhatDoesNotFitOrWouldForgeLines)
{
    P2PHttpMsg post = request(kHttpMsgPost, "/p", 1);
    withBody(post, kBody);
    const std::string whole = written(post);
    ASSERT_EQ(whole.substr(0, 4), "POST");
    const int exact = static_cast<int>(whole.size());
    EXPECT_EQ(written(post, exact), whole) << "head and body filling the buffer exactly fit";
    EXPECT_EQ(written(post, exact - 1), "<-1>");
    EXPECT_EQ(written(post, 10), "<-1>");

    char buffer[64];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(buildHttpMsg(&post, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '\0'))
        << "a refused message leaves no partial text behind";
    EXPECT_EQ(buildHttpMsg(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(buildHttpMsg(&post, nullptr, 100), -1);
    EXPECT_EQ(buildHttpMsg(&post, buffer, 0), -1);

    P2PHttpMsg negative = request(kHttpMsgPost, "/p", 1);
    negative.body = kBody;
    negative.contentLength = -3;
    EXPECT_EQ(written(negative), "<-1>");
    P2PHttpMsg missingBody = request(kHttpMsgPost, "/p", 1);
    missingBody.contentLength = 4;
    EXPECT_EQ(written(missingBody), "<-1>");

    P2PHttpMsg forged = request(kHttpMsgGet, "/p", 1);
    setText(forged.host, "h\r\nCSeq: 99");
    EXPECT_EQ(written(forged), "<-1>");
    P2PHttpMsg forgedToken = request(kHttpMsgGet, "/p", 1);
    forgedToken.hasWsse = 1;
    setText(forgedToken.wsse.nonce, "1\nX: y");
    EXPECT_EQ(written(forgedToken), "<-1>");

    // A field filled to its last byte without a terminator is written cut to
    // its width, never read beyond the record.
    P2PHttpMsg full = request(kHttpMsgGet, "", 1);
    memset(full.target, 'a', sizeof(full.target));
    EXPECT_EQ(written(full), "GET " + std::string(255, 'a') + " HTTP/1.1\r\nCSeq: 1\r\n\r\n");
}

TEST_F(SignallingCodec, ReadsBackWhatItWrites)
{
    P2PHttpMsg msg = response(200, "Server Nat Info!", -2147483647 - 1);
    setText(msg.host, "h");
    setText(msg.version, "5.0.0");
    setText(msg.date, "2016-06-21T10:00:00+08:00");
    withBody(msg, kBody);
    std::string text = written(msg);
    text += "trailing bytes of another message";

    P2PHttpMsg back;
    const int used = parse(text, back);
    const int head = static_cast<int>(text.find("\r\n\r\n")) + 4;
    ASSERT_EQ(used, head + 21);
    EXPECT_EQ(back.kind, kHttpMsgResponse);
    EXPECT_EQ(back.status, 200);
    EXPECT_STREQ(back.reason, "Server Nat Info!");
    EXPECT_EQ(back.cseq, -2147483647 - 1);
    EXPECT_STREQ(back.host, "h");
    EXPECT_STREQ(back.version, "5.0.0");
    EXPECT_STREQ(back.date, "2016-06-21T10:00:00+08:00");
    EXPECT_STREQ(back.contentType, "");
    EXPECT_EQ(back.headLength, head);
    EXPECT_EQ(back.contentLength, 21);
    EXPECT_EQ(back.body, m_placed + head) << "the body stays in the caller's buffer";
    EXPECT_EQ(std::string(back.body, 21), kBody);

    // Request ids are signed; a peer that echoes them unsigned names the same.
    EXPECT_GT(parse("HTTP/1.1 200 OK\r\nCSeq: 4294967295\r\n\r\n", back), 0);
    EXPECT_EQ(back.cseq, -1);
    EXPECT_GT(parse("HTTP/1.1 200 OK\r\nCSeq: -17\r\n\r\n", back), 0);
    EXPECT_EQ(back.cseq, -17);
}

TEST_F(SignallingCodec, ReadsMethodWordsOverTheirOwnLength)
{
    struct Case
    {
        const char* word;
        int kind;
    } cases[] = {
        {"GET", kHttpMsgGet},  {"KVGET", kHttpMsgGet}, {"KV", kHttpMsgGet},           {"G", kHttpMsgGet},
        {"", kHttpMsgGet},     {"POST", kHttpMsgPost}, {"KVPOST", kHttpMsgPost},      {"GETS", kHttpMsgPost},
        {"get", kHttpMsgPost}, {"PUT", kHttpMsgPost},  {"HTTP/1.0", kHttpMsgResponse}};
    for (int mode : {0, 1}) {
        setKvMethodMode(mode);
        for (const Case& c : cases) {
            P2PHttpMsg msg;
            const std::string text = std::string(c.word) + " 200 /x\r\n\r\n";
            EXPECT_GT(parse(text, msg), 0) << c.word;
            EXPECT_EQ(msg.kind, c.kind) << c.word;
            if (c.kind != kHttpMsgResponse) {
                EXPECT_STREQ(msg.target, "200") << c.word;
            }
        }
    }
}

TEST_F(SignallingCodec, ReadsHeaderNamesInAnyCaseAndValuesFromTwoAfterTheColon)
{
    P2PHttpMsg msg;
    const std::string text = "HTTP/1.1 401 Unauthorized\r\n"
                             "content-LENGTH: 3\r\n"
                             "HOST:x-lost-first\r\n"
                             "x-tbpv: 5.0.0\r\n"
                             "Date:\r\n"
                             "cseq: 12abc\r\n"
                             "Authorization: WSSE profile=\"UsernameToken\"\r\n"
                             "no colon at all\r\n"
                             "X-Other: ignored\r\n"
                             "\r\nabc";
    ASSERT_EQ(parse(text, msg), static_cast<int>(text.size()));
    EXPECT_EQ(msg.status, 401);
    EXPECT_STREQ(msg.reason, "Unauthorized");
    EXPECT_EQ(msg.contentLength, 3);
    EXPECT_STREQ(msg.host, "-lost-first");
    EXPECT_STREQ(msg.version, "5.0.0");
    EXPECT_STREQ(msg.date, "") << "a name with nothing after the colon has an empty value";
    EXPECT_EQ(msg.cseq, 12);
    EXPECT_EQ(msg.hasWsse, 0);

    // Values without digits read as 0.
    ASSERT_GT(parse("GET / HTTP/1.1\r\nCSeq: none\r\nContent-Length: x\r\n\r\n", msg), 0);
    EXPECT_EQ(msg.cseq, 0);
    EXPECT_EQ(msg.contentLength, 0);
}

TEST_F(SignallingCodec, CutsOverlongFieldsToTheirWidths)
{
    const std::string longText(1500, 'v');
    P2PHttpMsg msg;
    const std::string text = "HTTP/1.1 200 " + longText + "\r\nHost: " + longText + "\r\nDate: " + longText +
                             "\r\nX-TBPV: " + longText + "\r\nContent-Type: " + longText + "\r\n\r\n";
    ASSERT_GT(parse(text, msg), 0);
    EXPECT_EQ(strlen(msg.reason), 31u);
    EXPECT_EQ(strlen(msg.host), 31u);
    EXPECT_EQ(strlen(msg.date), 31u);
    EXPECT_EQ(strlen(msg.version), 15u);
    EXPECT_EQ(strlen(msg.contentType), 255u);

    ASSERT_GT(parse("POST /" + longText + " HTTP/1.1\r\n\r\n", msg), 0);
    EXPECT_EQ(strlen(msg.target), 255u);
}

TEST_F(SignallingCodec, ReadsTheTokenOnlyFromExactlyFiveParts)
{
    struct Case
    {
        const char* value;
        const char* username;
        const char* digest;
        const char* nonce;
        const char* created;
    } cases[] = {
        {"UsernameToken Username=\"alice\", PasswordDigest=\"EpAfi6LGGDn6FJL+VbVmbnSf7+8=\", Nonce=\"-12\", "
         "Created=\"2016-06-21T02:00:00Z\"",
         "alice", "EpAfi6LGGDn6FJL+VbVmbnSf7+8=", "-12", "2016-06-21T02:00:00Z"},
        {"UsernameToken username=\"a\", NONCE=\"1\", created=\"c\", passworddigest=\"d\"", "a", "d", "1",
         "c"},
        {"UsernameToken Username=\"\", PasswordDigest=\"d\", Nonce=\"n\", Created=\"c\"", "", "d", "n", "c"},
        {"UsernameToken Username=\"a\", PasswordDigest=\"d\", Nonce=\"n\"", "", "", "", ""},
        {"UsernameToken Username=\"a b\", PasswordDigest=\"d\", Nonce=\"n\", Created=\"c\"", "", "", "", ""},
        {"", "", "", "", ""},
        {"UsernameToken Username=\"0123456789012345678901234567890123456789\", PasswordDigest=\"d\", "
         "Nonce=\"n\", "
         "Created=\"c\"",
         "0123456789012345678901234567890", "d", "n", "c"},
    };
    for (const Case& c : cases) {
        P2PHttpMsg msg;
        ASSERT_GT(parse(std::string("GET / HTTP/1.1\r\nX-WSSE: ") + c.value + "\r\n\r\n", msg), 0) << c.value;
        EXPECT_EQ(msg.hasWsse, 1) << c.value;
        EXPECT_STREQ(msg.wsse.username, c.username) << c.value;
        EXPECT_STREQ(msg.wsse.passwordDigest, c.digest) << c.value;
        EXPECT_STREQ(msg.wsse.nonce, c.nonce) << c.value;
        EXPECT_STREQ(msg.wsse.created, c.created) << c.value;
        EXPECT_STREQ(msg.wsse.realm, "") << "the realm never comes from the wire";
    }
}

TEST_F(SignallingCodec, RefusesTruncatedOversizedAndHostileDatagrams)
{
    const std::string many(64, 'h');
    std::string headers64, headers65;
    for (int i = 0; i < 64; ++i) {
        headers64 += "X-" + std::to_string(i) + ": v\r\n";
    }
    headers65 = headers64 + "X-64: v\r\n";
    struct Case
    {
        const char* name;
        std::string text;
        int result; // 0: the whole text is the message
    } cases[] = {
        {"plain request", "GET / HTTP/1.1\r\nCSeq: 1\r\n\r\n", 0},
        {"lines ending in LF alone", "GET / HTTP/1.1\nCSeq: 1\n\n", -1},
        {"no empty line", "GET / HTTP/1.1\r\nCSeq: 1\r\n", -1},
        {"cut inside a header", "GET / HTTP/1.1\r\nCSe", -1},
        {"cut between CR and LF", "GET / HTTP/1.1\r\nCSeq: 1\r\n\r", -1},
        {"only an empty line", "\r\n", -1},
        {"start line with one space", "GET /\r\n\r\n", -1},
        {"status without the space after it", "HTTP/1.1 401\r\n\r\n", -1},
        {"status that overflows", "HTTP/1.1 99999999999 OK\r\n\r\n", -1},
        {"body shorter than its length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", -2},
        {"largest length a datagram holds", "POST / HTTP/1.1\r\nContent-Length: 8191\r\n\r\nab", -2},
        {"length beyond any datagram", "POST / HTTP/1.1\r\nContent-Length: 8192\r\n\r\nab", -1},
        {"length that overflows", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nab", -1},
        {"length that wraps to a small number", "POST / HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\nab",
         -1},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nab", -1},
        {"sequence that overflows", "GET / HTTP/1.1\r\nCSeq: 99999999999\r\n\r\n", -1},
        {"zero byte in the head", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), -1},
        {"zero byte in the body is data", std::string("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b", 41),
         0},
        {"64 header lines", "GET / HTTP/1.1\r\n" + headers64 + "\r\n", 0},
        {"65 header lines", "GET / HTTP/1.1\r\n" + headers65 + "\r\n", -1},
        {"head longer than a datagram", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", -1},
        {"bare CR and LF inside lines", "GET /a\rb HTTP/1.1\r\nHost: a\nb\r\n\r\n", 0},
        {"colon right before the line end", "GET / HTTP/1.1\r\nHost:\r\nCSeq:\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        P2PHttpMsg msg;
        const int expected = c.result == 0 ? static_cast<int>(c.text.size()) : c.result;
        EXPECT_EQ(parse(c.text, msg), expected) << c.name;
        EXPECT_TRUE(allTerminated(msg)) << c.name;
    }

    P2PHttpMsg msg;
    EXPECT_EQ(parseHttpMsg(nullptr, "GET / HTTP/1.1\r\n\r\n", 18), -1);
    EXPECT_EQ(parseHttpMsg(&msg, nullptr, 18), -1);
    EXPECT_EQ(parseHttpMsg(&msg, "GET / HTTP/1.1\r\n\r\n", 0), -1);
    EXPECT_EQ(parseHttpMsg(&msg, "GET / HTTP/1.1\r\n\r\n", -5), -1);
}

TEST_F(SignallingCodec, EveryCutOfADatagramIsInvalidOrIncomplete)
{
    P2PHttpMsg msg = request(kHttpMsgPost, "/device/DEV001/p2p-channel", 77);
    msg.hasWsse = 1;
    setText(msg.wsse.username, "alice");
    setText(msg.wsse.nonce, "5");
    withBody(msg, kBody);
    const std::string text = written(msg);
    const size_t head = text.find("\r\n\r\n") + 4;
    for (size_t cut = 1; cut < text.size(); ++cut) {
        P2PHttpMsg back;
        const int result = parse(text.substr(0, cut), back);
        if (cut < head) {
            EXPECT_EQ(result, -1) << cut;
        } else {
            EXPECT_EQ(result, -2) << cut;
            EXPECT_EQ(back.cseq, 77) << "the head is read before the body is missed";
            EXPECT_STREQ(back.wsse.username, "alice");
        }
    }
}

// Mutated and random datagrams: the reader stays inside what it was given,
// answers only its three kinds of result and leaves a record that the writer
// can write again and the reader reads back the same.
TEST_F(SignallingCodec, SurvivesMutatedDatagrams)
{
    P2PHttpMsg signedPost = request(kHttpMsgPost, "/device/DEV001/p2p-channel", -9);
    signedPost.hasWsse = 1;
    setText(signedPost.wsse.username, "alice");
    setText(signedPost.wsse.passwordDigest, "EpAfi6LGGDn6FJL+VbVmbnSf7+8=");
    setText(signedPost.wsse.nonce, "-1234567");
    setText(signedPost.wsse.created, "2016-06-21T02:00:00Z");
    withBody(signedPost, kBody);
    P2PHttpMsg answer = response(200, "OK", 3);
    setText(answer.version, "5.0.0");
    withBody(answer, "<body><version>5.0.0</version></body>");
    const std::vector<std::string> seeds = {written(signedPost), written(answer),
                                            written(request(kHttpMsgGet, "/online/relay", 1))};
    const char alphabet[] = "\r\n: -0123456789\"=,\tHTTPGETKVPOSTCSeqContent-Length\xff";

    std::mt19937 random(20161);
    int accepted = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 5) {
            case 0:
                text[at] = alphabet[random() % (sizeof(alphabet) - 1)];
                break;
            case 1:
                text[at] = static_cast<char>(random());
                break;
            case 2:
                text.insert(at, 1 + random() % 40, alphabet[random() % (sizeof(alphabet) - 1)]);
                break;
            case 3:
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.resize(at + 1);
                break;
            }
        }
        if (text.empty()) {
            continue;
        }
        P2PHttpMsg msg;
        const int result = parse(text, msg);
        ASSERT_TRUE(allTerminated(msg));
        ASSERT_TRUE(result == -1 || result == -2 || (result > 0 && result <= static_cast<int>(text.size())))
            << result;
        if (result == -2) {
            ASSERT_GT(msg.contentLength, static_cast<int>(text.size()) - msg.headLength);
        }
        if (result <= 0) {
            continue;
        }
        ++accepted;
        ASSERT_EQ(result, msg.headLength + msg.contentLength);
        ASSERT_GE(msg.contentLength, 0);
        ASSERT_LE(msg.contentLength, kHttpMsgMaxContentLength);
        ASSERT_EQ(msg.body, m_placed + msg.headLength);

        const std::string body(msg.body, static_cast<size_t>(msg.contentLength));
        msg.hasWsse = 0; // token texts with spaces or quotes do not survive the trip
        const std::string again = written(msg);
        if (again == "<-1>") {
            continue; // a bare CR or LF taken into a field is never written out
        }
        P2PHttpMsg back;
        ASSERT_EQ(parse(again, back), static_cast<int>(again.size())) << again;
        ASSERT_EQ(back.kind, msg.kind);
        ASSERT_STREQ(back.target, msg.target);
        ASSERT_EQ(back.status, msg.status);
        ASSERT_STREQ(back.reason, msg.reason);
        ASSERT_EQ(back.cseq, msg.cseq);
        ASSERT_STREQ(back.host, msg.host);
        ASSERT_STREQ(back.date, msg.date);
        ASSERT_STREQ(back.version, msg.version);
        ASSERT_EQ(back.contentLength, msg.contentLength);
        ASSERT_EQ(std::string(back.body, static_cast<size_t>(back.contentLength)), body);
    }
    EXPECT_GT(accepted, 500) << "the mutations should leave many datagrams readable";
}

} // namespace
