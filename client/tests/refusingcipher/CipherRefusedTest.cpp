// The picture decryptor on a cipher library that gives MD5 but refuses the
// picture cipher (the test's own provider, RefusingCipher): either the key or
// each block. The picture key is then made as always, and what the cipher
// refused must fail the decryption: never a "picture" that is the body as it
// came, or whatever the output held.

#include "RefusingCipher.h"

#include "services/CryptoServer.h"
#include "services/StreamDecrypt.h"

#include "picture/FrameEncoder.h"
#include "picture/PictureService.h"
#include "web/EventWait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

QByteArray picture(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return out;
}

const uint8_t* bytes(const QByteArray& data)
{
    return reinterpret_cast<const uint8_t*>(data.constData());
}

// The body the picture proxy answers for `target`.
QByteArray fetchThroughProxy(const CryptoServer& proxy, const QByteArray& target)
{
    QNetworkAccessManager browser;
    const QUrl url("http://127.0.0.1:" + QString::number(proxy.ServerPort()) + QString::fromLatin1(target));
    std::unique_ptr<QNetworkReply> reply(browser.get(QNetworkRequest(url)));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10000));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    return reply->readAll();
}

class CipherRefused : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RefusingCipher::Install());
        RefusingCipher::SetMode(RefusingCipher::Mode::Serve);
        // The set-up is in effect: the decryptor's cipher comes from the
        // test's provider, and MD5 from the library.
        EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        ASSERT_NE(aes, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(aes)), "korvel-refusing");
        EVP_CIPHER_free(aes);
        EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        EXPECT_NE(md5, nullptr);
        EVP_MD_free(md5);
    }
    void TearDown() override { RefusingCipher::SetMode(RefusingCipher::Mode::Serve); }
};

} // namespace

// Made while the cipher serves, the frame decrypts; the same frame with the
// key or a block refused fails at every entry, and the proxy passes it on as
// it came (the container, for the page to show as no picture) rather than
// as a picture.
TEST_F(CipherRefused, ARefusedKeyOrBlockFailsTheDecryptionWhileTheKeyIsMade)
{
    const QByteArray plain = picture(48);
    const QByteArray frame = FrameEncoder::MakeFrame("abc", plain, 32);
    ASSERT_NE(frame.right(48), plain);
    const qsizetype bodyAt = frame.size() - plain.size();

    PictureService service;
    CryptoServer proxy;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(proxy.Start());
    service.SetPicture("/cloud/pic", frame);
    const QByteArray target = "/?key=abc&url=" + QUrl::toPercentEncoding(service.Url("/cloud/pic"));

    const struct
    {
        RefusingCipher::Mode mode;
        const char* what;
        bool keyObject;
        bool decrypted;
    } cases[] = {
        {RefusingCipher::Mode::Serve, "served", true, true},
        {RefusingCipher::Mode::RefuseKey, "key refused", false, false},
        {RefusingCipher::Mode::RefuseBlocks, "blocks refused", true, false},
    };
    for (const auto& c : cases) {
        RefusingCipher::SetMode(c.mode);
        const int refusalsBefore = RefusingCipher::Refusals();

        // MD5 works: the key is the one the digests give, whatever the cipher does.
        StreamDecrypt decrypt;
        EXPECT_EQ(decrypt.Init("abc", 3), c.keyObject ? 0 : -1) << c.what;
        ASSERT_NE(decrypt.Key(), nullptr) << c.what;
        EXPECT_EQ(QByteArray(decrypt.Key(), 16), FrameEncoder::DeriveKey("abc")) << c.what;

        std::vector<uint8_t> out(48, 0xEE);
        const int length =
            decrypt.Decrypt(bytes(frame), static_cast<size_t>(frame.size()), out.data(), out.size());
        EXPECT_EQ(length, c.decrypted ? 48 : -1) << c.what;
        const std::vector<uint8_t> expected =
            c.decrypted ? std::vector<uint8_t>(plain.begin(), plain.end()) : std::vector<uint8_t>(48, 0xEE);
        EXPECT_EQ(out, expected) << c.what << (c.decrypted ? "" : ": the output was written");

        // The copy of the whole frame, decrypted in place.
        FrameSieveFrameInfo record{};
        record.frame = bytes(frame);
        record.frameLength = static_cast<uint32_t>(frame.size());
        record.body = bytes(frame) + bodyAt;
        record.bodyLength = 48;
        record.encryptType = 1;
        record.encryptLength = 32;
        std::vector<uint8_t> copy(static_cast<size_t>(frame.size()));
        EXPECT_EQ(decrypt.DecryptFrame(record, copy.data(), copy.size()), c.decrypted ? 48 : -1) << c.what;
        if (c.decrypted) {
            EXPECT_EQ(QByteArray(reinterpret_cast<char*>(copy.data()), frame.size()),
                      frame.left(bodyAt) + plain);
        }
        decrypt.Release();

        QByteArray output;
        EXPECT_EQ(DecryptPicture("abc", frame, &output), c.decrypted ? 48 : -1) << c.what;
        EXPECT_EQ(fetchThroughProxy(proxy, target), c.decrypted ? plain : frame) << c.what;
        EXPECT_EQ(RefusingCipher::Refusals() > refusalsBefore, !c.decrypted) << c.what;
    }
}
