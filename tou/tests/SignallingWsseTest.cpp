#include "SignallingTestSupport.h"

#include <korvel/infra/Time.h>
#include <korvel/tou/p2psdk/IsoTime.h>
#include <korvel/tou/p2psdk/Wsse.h>
#include <korvel/utils/Base64.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace Korvel::Tou;
using Korvel::Utils::CBase64;
using SignallingTest::CZoneScope;

namespace {

// 2016-06-21T02:00:00Z
const int64_t kJune = 1466474400;
// 2016-01-15T12:00:00Z
const int64_t kJanuary = 1452859200;

// Digests worked out beforehand, outside this code: Base64 of SHA-1 over
// nonce, created and secret written one after the other.
const char kAliceDigest[] =
    "EpAfi6LGGDn6FJL+VbVmbnSf7+8="; // "-1234567" "2016-06-21T02:00:00Z" "RUZ2U:alice:secret"
const char kDomainDigest[] = "hUffeCHVihcaM1frz2B0umv1Ypk="; // the same with the secret "secret" alone

std::string formatted(int64_t t)
{
    char text[32];
    const int length = formatIsoTime(text, sizeof(text), t);
    EXPECT_EQ(length, static_cast<int>(strlen(text)));
    return text;
}

TEST(SignallingBase64, EncodesTheStandardVectors)
{
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {{"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const Case& c : cases) {
        char out[16];
        memset(out, '#', sizeof(out));
        ASSERT_EQ(
            base64Encode(reinterpret_cast<const unsigned char*>(c.in), static_cast<int>(strlen(c.in)), out),
            0);
        EXPECT_STREQ(out, c.out);
    }
    char out[8] = "keep";
    const unsigned char byte = 0;
    EXPECT_EQ(base64Encode(&byte, 0, out), -1);
    EXPECT_EQ(base64Encode(nullptr, 1, out), -1);
    EXPECT_EQ(base64Encode(&byte, 1, nullptr), -1);
    EXPECT_STREQ(out, "keep");

    // The bounded form never writes past its output.
    const unsigned char six[] = "foobar";
    EXPECT_EQ(CBase64::encode(six, 6, out, 8), -1) << "8 characters and the zero need 9 bytes";
    EXPECT_STREQ(out, "keep");
    char exact[9];
    EXPECT_EQ(CBase64::encode(six, 6, exact, 9), 8);
    EXPECT_EQ(CBase64::encodedLength(20), 28);
}

TEST(SignallingWsse, SignsWithTheRealmUnlessTheUserNameNamesADomain)
{
    CZoneScope zone("UTC0");
    WsseToken token;
    ASSERT_EQ(fillWsseToken(&token, "alice", "secret", -1234567, kJune), 0);
    EXPECT_STREQ(token.realm, "RUZ2U");
    EXPECT_STREQ(token.username, "alice");
    EXPECT_STREQ(token.nonce, "-1234567");
    EXPECT_STREQ(token.created, "2016-06-21T02:00:00Z");
    EXPECT_STREQ(token.passwordDigest, kAliceDigest);

    ASSERT_EQ(fillWsseToken(&token, "CORP\\alice", "secret", -1234567, kJune), 0);
    EXPECT_STREQ(token.realm, "");
    EXPECT_STREQ(token.username, "CORP\\alice");
    EXPECT_STREQ(token.passwordDigest, kDomainDigest);

    // signWsse works from what the token holds now, as after a challenge
    // changed created.
    strcpy(token.created, "2016-06-21T10:00:00+08:00");
    strcpy(token.nonce, "42");
    ASSERT_EQ(signWsse(&token, "pw"), 0);
    EXPECT_STREQ(token.passwordDigest, "2bHb0O3+3j117t9deq5hw2sfJfc=");

    char digest[kWsseDigestSize];
    ASSERT_EQ(calcWsseDigest("42", "2016-06-21T10:00:00+08:00", digest, "pw"), 0);
    EXPECT_STREQ(digest, "2bHb0O3+3j117t9deq5hw2sfJfc=");
    EXPECT_EQ(strlen(digest), 28u);

    EXPECT_EQ(signWsse(nullptr, "pw"), -1);
    EXPECT_EQ(signWsse(&token, nullptr), -1);
    EXPECT_EQ(calcWsseDigest(nullptr, "c", digest, "s"), -1);
    EXPECT_EQ(fillWsseToken(&token, nullptr, "pw", 1, kJune), -1);
}

TEST(SignallingWsse, HashesLongSecretsWhole)
{
    const std::string password(300, 'x');
    const char expected[] = "ijueAz99leM9Jd0Cm/C1T8d/1vQ=";
    char digest[kWsseDigestSize];
    ASSERT_EQ(calcWsseDigest("7", "2016-06-21T02:00:00Z", digest, ("RUZ2U:alice:" + password).c_str()), 0);
    EXPECT_STREQ(digest, expected);

    WsseToken token;
    strcpy(token.realm, "RUZ2U");
    strcpy(token.username, "alice");
    strcpy(token.nonce, "7");
    strcpy(token.created, "2016-06-21T02:00:00Z");
    ASSERT_EQ(signWsse(&token, password.c_str()), 0);
    EXPECT_STREQ(token.passwordDigest, expected);

    // A user name longer than the field is signed as it is sent: cut.
    WsseToken longName;
    CZoneScope zone("UTC0");
    ASSERT_EQ(fillWsseToken(&longName, std::string(40, 'u').c_str(), "pw", 1, kJune), 0);
    EXPECT_EQ(strlen(longName.username), 31u);
    WsseToken cutName;
    ASSERT_EQ(fillWsseToken(&cutName, std::string(31, 'u').c_str(), "pw", 1, kJune), 0);
    EXPECT_STREQ(longName.passwordDigest, cutName.passwordDigest);
}

TEST(SignallingWsse, VerifiesDigestAndTimeWithinTheTolerance)
{
    CZoneScope zone("XXX-8");
    WsseToken token;
    ASSERT_EQ(fillWsseToken(&token, "alice", "secret", 99, kJune), 0);
    EXPECT_EQ(checkWsseAt(kJune, &token, "secret", 0), 0);
    EXPECT_EQ(checkWsseAt(kJune + 300, &token, "secret", 300), 0);
    EXPECT_EQ(checkWsseAt(kJune - 300, &token, "secret", 300), 0);
    EXPECT_EQ(checkWsseAt(kJune + 301, &token, "secret", 300), -1);
    EXPECT_EQ(checkWsseAt(kJune, &token, "Secret", 300), -1);
    EXPECT_EQ(checkWsseAt(kJune, &token, "secret", -1), -1);
    EXPECT_EQ(checkWsseAt(INT64_MIN, &token, "secret", 300), -1);
    EXPECT_EQ(checkWsseAt(INT64_MAX, &token, "secret", 300), -1);
    EXPECT_EQ(checkWsseAt(kJune, nullptr, "secret", 300), -1);

    WsseToken tampered = token;
    tampered.passwordDigest[0] ^= 1;
    EXPECT_EQ(checkWsseAt(kJune, &tampered, "secret", 300), -1);
    WsseToken shortened = token;
    shortened.passwordDigest[27] = '\0';
    EXPECT_EQ(checkWsseAt(kJune, &shortened, "secret", 300), -1);
    WsseToken undated = token;
    strcpy(undated.created, "yesterday");
    EXPECT_EQ(checkWsseAt(0, &undated, "secret", INT32_MAX), -1) << "a created text that does not parse";

    const int64_t now = Korvel::Infra::utcNowSeconds();
    ASSERT_EQ(fillWsseToken(&token, "alice", "secret", 5, now), 0);
    EXPECT_EQ(checkWsse(&token, "secret", 600), 0);
    EXPECT_EQ(checkWsse(&token, "other", 600), -1);

    // A peer that writes its local clock as if it were UTC is accepted too.
    char localAsUtc[32];
    {
        CZoneScope utc("UTC0");
        ASSERT_GT(formatIsoTime(localAsUtc, sizeof(localAsUtc), now + 8 * 3600), 0);
    }
    strcpy(token.created, localAsUtc);
    ASSERT_EQ(signWsse(&token, "secret"), 0);
    EXPECT_EQ(checkWsseAt(now, &token, "secret", 600), -1);
    EXPECT_EQ(checkWsse(&token, "secret", 600), 0);
}

TEST(SignallingIsoTime, WritesLocalTimeWithTheZoneOfThatTime)
{
    struct Case
    {
        const char* zone;
        int64_t t;
        const char* text;
    } cases[] = {
        {"UTC0", kJune, "2016-06-21T02:00:00Z"},
        {"XXX-8", kJune, "2016-06-21T10:00:00+08:00"},
        {"XXX+5:30", kJune, "2016-06-20T20:30:00-05:30"},
        {"XXX-5:45", 0, "1970-01-01T05:45:00+05:45"},
        // Daylight saving: each time carries its own offset, whatever the
        // season of the machine's clock.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJune, "2016-06-21T04:00:00+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary, "2016-01-15T13:00:00+01:00"},
    };
    for (const Case& c : cases) {
        CZoneScope zone(c.zone);
        EXPECT_EQ(formatted(c.t), c.text) << c.zone;
        EXPECT_EQ(parseIsoTime(c.text), c.t) << c.zone;
    }

    CZoneScope zone("UTC0");
    char text[32];
    memset(text, '#', sizeof(text));
    EXPECT_EQ(formatIsoTime(text, 20, kJune), -1) << "20 characters and the zero need 21 bytes";
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(formatIsoTime(text, 21, kJune), 20);
    EXPECT_EQ(formatIsoTime(nullptr, 32, kJune), -1);
    EXPECT_EQ(formatIsoTime(text, 0, kJune), -1);
}

TEST(SignallingIsoTime, ReadsTheZoneOnlyInItsSixCharacterForm)
{
    struct Case
    {
        const char* text;
        int64_t seconds;
        bool parses;
    } cases[] = {
        {"2016-06-21T10:00:00+08:00", kJune, true},  {"2016-06-21T02:00:00Z", kJune, true},
        {"2016-06-20T20:30:00-05:30", kJune, true},  {"2016-06-21T02:00:00.123Z", kJune, true},
        {"2016-06-21T02:00:00+8:00", kJune, true},   {"2016-06-21T02:00:00+08:00x", kJune, true},
        {"2016-06-21T02:00:00+0a:00", kJune, true},  {"2016-06-21T02:00:00 ", kJune, true},
        {"2000-02-29T00:00:00Z", 951782400, true},   {"1969-12-31T23:59:59Z", -1, true},
        {"2016-06-21T02:00:00", 0, false},           {"", 0, false},
        {"2016-06-21 02:00:00Z", 0, false},          {"2016-13-21T02:00:00Z", 0, false},
        {"2015-02-29T02:00:00Z", 0, false},          {"2016-06-21T24:00:00Z", 0, false},
        {"20x6-06-21T02:00:00Z", 0, false},          {"+016-06-21T02:00:00Z", 0, false},
        {"Tue, 21 Jun 2016 02:00:00 GMT", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseIsoTime(c.text), c.seconds) << c.text;
        int64_t seconds = 12345;
        EXPECT_EQ(tryParseIsoTime(c.text, &seconds), c.parses) << c.text;
        EXPECT_EQ(seconds, c.parses ? c.seconds : 12345) << c.text;
    }
    EXPECT_EQ(parseIsoTime(nullptr), 0);
}

TEST(SignallingIsoTime, ReadsBackEveryTimeItWrites)
{
    for (const char* name :
         {"UTC0", "XXX-8", "XXX+5:30", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        CZoneScope zone(name);
        for (int64_t t = 0; t < 4102444800; t += 7919 * 3607) {
            ASSERT_EQ(parseIsoTime(formatted(t).c_str()), t) << name << " " << formatted(t);
        }
    }
}

} // namespace
