// The program on a cipher library that gives no MD5, SHA-1 or AES (the test
// runs with a configuration that loads the base provider alone). Every
// signature, digest and picture key must then fail openly; none may be made
// from digest bytes that were never computed.

#include "app/LocalData.h"
#include "services/HttpClient.h"
#include "services/SignFunctions.h"
#include "services/SignUtil.h"
#include "services/StreamDecrypt.h"
#include "windows/PageCommandDispatcher.h"

#include "picture/FrameEncoder.h"
#include "push/PushServer.h"
#include "web/EventWait.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Fails the test when the configuration did not take: the library would
// then give every digest, and the tests below would prove nothing.
void expectNoDigests()
{
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EXPECT_EQ(md5, nullptr) << "the base-only configuration is not in effect (OPENSSL_CONF)";
    EXPECT_EQ(aes, nullptr);
    EVP_MD_free(md5);
    EVP_CIPHER_free(aes);
}

const QString kFailed = QStringLiteral(R"({"result" : "failed"})");

} // namespace

TEST(CryptoWithoutDigests, DigestsAndSignCommandsFailInsteadOfAnsweringZeros)
{
    expectNoDigests();

    unsigned char digest[16];
    std::memset(digest, 0xA5, sizeof digest);
    SignFunctions::MD5Context context;
    SignFunctions::MD5Init(&context);
    SignFunctions::MD5Update(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_FALSE(SignFunctions::MD5Final(&context, digest));
    EXPECT_EQ(digest[0], 0xA5);
    EXPECT_EQ(digest[15], 0xA5);
    EXPECT_FALSE(SignFunctions::HashMd5("abc", digest));

    char hex[33];
    std::memset(hex, 'x', sizeof hex);
    EXPECT_EQ(SignFunctions::HashMd5HexUpper("abc", hex), -1);
    EXPECT_STREQ(hex, "");
    std::memset(hex, 'x', sizeof hex);
    EXPECT_EQ(SignFunctions::HashMd5HexLower("abc", hex), -1);
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(CSignUtil::Instance()->Md5HexUpper("abc"), QString(""));

    // What the pages are answered: the failed form, never a digest of zeros
    // ("00000000000000000000000000000000", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=").
    const struct
    {
        const char* name;
        const char* params;
    } commands[] = {
        {"transformInformation", R"({"string":"abc"})"},
        {"DeviceVersionSign", R"({"DevVersion":"1.0"})"},
        {"dmsRequestSign", R"({"nonce":"n","created":"c","password":"p"})"},
    };
    for (const auto& c : commands) {
        QString result;
        EXPECT_TRUE(PageCommandDispatcher::DispatchSign(c.name, c.params, result));
        EXPECT_EQ(result, kFailed) << c.name;
    }
    // Nothing to encrypt with either.
    EXPECT_EQ(SignFunctions::AesCbcEncryptBase64(reinterpret_cast<const unsigned char*>("hello world"), 11,
                                                 "0123456789abcdef"),
              QString(""));
}

// The picture key comes from two MD5 digests: without them there is no key
// (and the proxy sends the picture as it came), not a key made of zeros.
TEST(CryptoWithoutDigests, PictureKeyIsNotMadeWithoutItsDigests)
{
    expectNoDigests();
    StreamDecrypt decryptor;
    EXPECT_EQ(decryptor.Init("abc", 3), -1);
    EXPECT_EQ(decryptor.Key(), nullptr);
    decryptor.Release();

    QByteArray out;
    const QByteArray plain(48, 'p');
    EXPECT_EQ(DecryptPicture("abc", FrameEncoder::MakeFrame("abc", plain, 48), &out), -1);
}

// Push requests that cannot be signed are not sent: neither the
// registration nor, for a client that has its id already, the login.
TEST(CryptoWithoutDigests, PushRequestsThatCannotBeSignedAreNotSent)
{
    expectNoDigests();
    CHttpClient::Timings timings;
    timings.connectMs = 20;
    timings.heartbeatMs = 50;
    timings.registerTimeoutMs = 200;

    PushServer server;
    ASSERT_TRUE(server.Start());
    {
        QLocalData settings;
        CHttpClient client(&settings, server.AddressJson());
        client.SetTimings(timings);
        client.Start();
        // Many ticks, each of which would register.
        waitUntil([&] { return !server.registrations.isEmpty(); }, 400);
        EXPECT_TRUE(server.registrations.isEmpty()) << server.registrations[0].body.constData();
        client.Stop();
    }
    {
        QLocalData settings;
        ASSERT_TRUE(settings.Set("user/UniqueID", Json::Value("client-7f3a")));
        CHttpClient client(&settings, server.AddressJson());
        client.SetTimings(timings);
        client.Start();
        ASSERT_TRUE(waitUntil([&] { return server.connections > 0; }, 10000));
        waitUntil([&] { return !server.logins.isEmpty(); }, 400);
        EXPECT_TRUE(server.logins.isEmpty()) << server.logins[0].body.constData();
        EXPECT_FALSE(client.IsLoggedIn());
        client.Stop();
    }
}
