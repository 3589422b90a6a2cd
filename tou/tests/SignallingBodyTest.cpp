#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LogLines.h"
#include "SignallingTestSupport.h"
#include "korvel/infra/Time.h"
#include "korvel/tou/p2psdk/HttpQuery.h"
#include "korvel/tou/p2psdk/IsoTime.h"

using namespace Korvel::Tou;

namespace {

std::string bodyOf(const BodyMap& map)
{
    std::string text;
    buildXmlBody(text, map);
    return text;
}

std::string written(const HttpQueryRequest& request, int offset = 0)
{
    P2PHttpMsg msg;
    std::string bodyText;
    fillHttpRequest(request, &msg, bodyText, offset);
    char buffer[kHttpMsgBufferSize];
    const int length = buildHttpMsg(&msg, buffer, sizeof(buffer));
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

} // namespace

TEST(SignallingBody, WritesEntriesInKeyOrderEscapedOrARawBodyUnchanged)
{
    struct Case
    {
        BodyMap map;
        const char* expected;
    } cases[] = {
        {{{"b", "2"}, {"a", "1"}}, "<body><a>1</a><b>2</b></body>"},
        {{{"", "<raw>kept & sent</raw>"}, {"a", "1"}}, "<raw>kept & sent</raw>"},
        {{{"Token", "a<b&c>d"}}, "<body><Token>a&lt;b&amp;c&gt;d</Token></body>"},
        {{{"US", ""}}, "<body><US></US></body>"},
        // A single blank between other characters goes out as it is; white
        // space a reader would condense or drop goes out as references.
        {{{"Identify", "3 a7 0"}}, "<body><Identify>3 a7 0</Identify></body>"},
        {{{"Token", " a\tb  c\r\n"}}, "<body><Token>&#32;a&#9;b&#32;&#32;c&#13;&#10;</Token></body>"},
        {{{"US", " \t"}}, "<body><US><![CDATA[ \t]]></US></body>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bodyOf(c.map), c.expected);
    }
}

TEST(SignallingBody, ValuesReadBackAsWrittenWhateverTheirWhiteSpace)
{
    const std::string values[] = {
        "x<y&z>\"'", "3 a7 0", " lead",      "trail ",    "  both  ", "in  between",
        "a\tb",      "\ttab",  "line\nfeed", "cr\r\nlf",  "\r",       " ",
        "\n\t \r",   "a\v\fb", "a \t\n b",   "&#32; <x>", "]]>",      "",
    };
    for (const std::string& value : values) {
        const BodyMap sent{{"Token", value}, {"Identify", "id"}};
        BodyMap read;
        parseXmlBody(bodyOf(sent).c_str(), read);
        EXPECT_EQ(read, sent) << testing::PrintToString(value);
    }

    // The 1023-character cut may end a value in a blank; that value, sent on,
    // reads back with it.
    std::string longValue(1500, 'v');
    longValue[1021] = 'w';
    longValue[1022] = ' ';
    BodyMap first;
    parseXmlBody(bodyOf({{"Token", longValue}}).c_str(), first);
    ASSERT_EQ(first["Token"], longValue.substr(0, 1023));
    BodyMap second;
    parseXmlBody(bodyOf(first).c_str(), second);
    EXPECT_EQ(second, first);
}

TEST(SignallingBody, ReadsOnlyItsFourteenKeysFirstChildEach)
{
    const std::string all =
        "<body><DS>1</DS><US>2</US><Identify>3</Identify><LocalAddr>4</LocalAddr>"
        "<PubAddr>5</PubAddr><Address>6</Address><PortMapAddr>7</PortMapAddr><Agent>8</Agent>"
        "<Token>9</Token><Type>10</Type><version>11</version><Relay>12</Relay>"
        "<agentAddr>13</agentAddr><IpEncrpt>true</IpEncrpt><ClientIP>x</ClientIP>"
        "<Version>wrong case</Version></body>";
    BodyMap read;
    parseXmlBody(all.c_str(), read);
    const BodyMap expected{{"DS", "1"},         {"US", "2"},         {"Identify", "3"},    {"LocalAddr", "4"},
                           {"PubAddr", "5"},    {"Address", "6"},    {"PortMapAddr", "7"}, {"Agent", "8"},
                           {"Token", "9"},      {"Type", "10"},      {"version", "11"},    {"Relay", "12"},
                           {"agentAddr", "13"}, {"IpEncrpt", "true"}};
    EXPECT_EQ(read, expected);

    struct Case
    {
        const char* text;
        BodyMap expected;
    } cases[] = {
        {"<body><Token>x</Token><Token>y</Token></body>", {{"keep", "1"}, {"Token", "x"}}},
        {"<other><Token>x</Token></other>", {{"keep", "1"}}},
        {"<body><Token/><US></US></body>", {{"keep", "1"}, {"Token", ""}, {"US", ""}}},
        {"<body><Relay><Token>deep</Token></Relay></body>", {{"keep", "1"}, {"Relay", ""}}},
    };
    for (const Case& c : cases) {
        BodyMap map{{"keep", "1"}};
        parseXmlBody(c.text, map);
        EXPECT_EQ(map, c.expected) << c.text;
    }
}

TEST(SignallingBody, LongValuesAreCutAndBrokenTextsLoggedWithoutTouchingTheMap)
{
    const std::string longValue(1500, 'v');
    BodyMap map;
    parseXmlBody(("<body><Token>" + longValue + "</Token></body>").c_str(), map);
    EXPECT_EQ(map["Token"], longValue.substr(0, 1023));

    LogLines log(1);
    BodyMap kept{{"US", "old"}};
    parseXmlBody("<body><US>unclosed</body>", kept);
    parseXmlBody("", kept);
    parseXmlBody(nullptr, kept);
    EXPECT_EQ(kept, (BodyMap{{"US", "old"}}));
    EXPECT_EQ(log.text().find("onXmlParse xml ERROR\n") != std::string::npos, true);
}

TEST(SignallingBody, TagReaderKeepsEveryElementWithItsRawContent)
{
    struct Case
    {
        std::string text;
        BodyMap expected;
    } cases[] = {
        {"<body><US>:1</US><IpEncrpt>true</IpEncrpt></body>",
         {{"body", "<US>:1</US><IpEncrpt>true</IpEncrpt>"}, {"US", ":1"}, {"IpEncrpt", "true"}}},
        {"<a>unclosed<b>x</b>", {{"b", "x"}}},
        {"<>empty</> </a> <c d>attr</c d>", {}},
        {std::string(40, '<').append("x>deep</x>"), {{"x", "deep"}}},
    };
    for (const Case& c : cases) {
        BodyMap map;
        parseBodyTags(c.text.c_str(), map);
        EXPECT_EQ(map, c.expected) << c.text;
    }
    // Nesting far past the limit is stored, not followed to the bottom.
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep += "<n" + std::to_string(i) + ">";
    }
    deep += "v";
    for (int i = 99; i >= 0; --i) {
        deep += "</n" + std::to_string(i) + ">";
    }
    BodyMap map;
    parseBodyTags(deep.c_str(), map);
    EXPECT_EQ(map.size(), 33u);
    EXPECT_EQ(map.count("n99"), 0u);
}

TEST(SignallingBody, BodyReaderStopsAtContentLength)
{
    // The receive buffer holds more than the body: a later datagram's bytes.
    const std::string datagram = "HTTP/1.1 200 OK\r\nCSeq: 5\r\nContent-Length: 24\r\n\r\n"
                                 "<body><US>:1</US></body>trailing<body><DS>x</DS></body>";
    P2PHttpMsg msg;
    ASSERT_GT(parseHttpMsg(&msg, datagram.data(), static_cast<int>(datagram.size())), 0);
    BodyMap map;
    readMessageBody(msg, map);
    EXPECT_EQ(map, (BodyMap{{"US", ":1"}}));
}

TEST(SignallingBody, RequestsAreWrittenAsGoldenTexts)
{
    setKvMethodMode(1);
    HttpQueryRequest get;
    get.seq = -123456;
    get.method = kQueryGet;
    get.path = "/probe/p2psrv";
    EXPECT_EQ(written(get), "KVGET /probe/p2psrv HTTP/1.1\r\nCSeq: -123456\r\n\r\n");

    HttpQueryRequest post;
    post.seq = 7;
    post.method = kQueryPost;
    post.path = "/device/abc/p2p-channel";
    post.body = {{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(written(post), "KVPOST /device/abc/p2p-channel HTTP/1.1\r\nCSeq: 7\r\nContent-Type: \r\n"
                             "Content-Length: 29\r\n\r\n<body><a>1</a><b>2</b></body>");

    P2PResponse answer;
    answer.seq = 9;
    answer.status = 200;
    answer.reason = "Server Nat Info!";
    answer.body = {{"version", "5.0.0"}};
    P2PHttpMsg msg;
    std::string bodyText;
    fillHttpResponse(answer, &msg, bodyText);
    char buffer[kHttpMsgBufferSize];
    const int length = buildHttpMsg(&msg, buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)),
              "HTTP/1.1 200 Server Nat Info!\r\nCSeq: 9\r\nContent-Type: \r\nContent-Length: 37\r\n\r\n"
              "<body><version>5.0.0</version></body>");
}

TEST(SignallingBody, SignedRequestCarriesTheServersTimeAndAVerifiableDigest)
{
    SignallingTest::CZoneScope zone("UTC0");
    HttpQueryRequest request;
    request.seq = 1;
    request.path = "/probe/p2psrv";
    request.auth = true;
    request.username = "P2PClient";
    request.password = "key";
    for (int offset : {0, 3600, -30}) {
        const std::string text = written(request, offset);
        P2PHttpMsg msg;
        ASSERT_GT(parseHttpMsg(&msg, text.data(), static_cast<int>(text.size())), 0);
        EXPECT_EQ(std::string(msg.wsse.username), "P2PClient");
        const int64_t created = parseIsoTime(SignallingTest::wsseField(text, "Created").c_str());
        EXPECT_NEAR(static_cast<double>(created),
                    static_cast<double>(Korvel::Infra::utcNowSeconds() - offset), 2.0);
        // The receiver's check, in the request realm.
        strcpy(msg.wsse.realm, kWsseRequestRealm);
        EXPECT_EQ(checkWsseAt(created, &msg.wsse, "key", 1), 0) << offset;
    }
}

TEST(SignallingBody, RequestIdsDifferAndTheCounterCounts)
{
    std::set<int> ids;
    for (int i = 0; i < 1000; ++i) {
        ids.insert(newRequestId());
    }
    EXPECT_GT(ids.size(), 990u);
    const int a = nextSeqCounter();
    const int b = nextSeqCounter();
    EXPECT_EQ(b, a + 1);
}

TEST(SignallingBody, SplitStringKeepsTheSegmentsAfterEachSeparator)
{
    struct Case
    {
        const char* text;
        int count;
        std::vector<std::string> segments;
    } cases[] = {
        {"/device/abc/p2p-channel", 3, {"device", "abc", "p2p-channel"}},
        {"lead/a//b/", 4, {"a", "", "b", ""}},
        {"no separator", 0, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out{"kept"};
        EXPECT_EQ(splitString(c.text, '/', out), c.count) << c.text;
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.segments.begin(), c.segments.end());
        EXPECT_EQ(out, expected) << c.text;
    }
}
