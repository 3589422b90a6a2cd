#include "services/Aes.h"
#include "services/StreamDecrypt.h"
#include "platform/FrameSieve.h"

#include "picture/FrameEncoder.h"

#include <QByteArray>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

const uint8_t* bytes(const QByteArray& data)
{
    return reinterpret_cast<const uint8_t*>(data.constData());
}

QByteArray picture(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return out;
}

} // namespace

TEST(PictureCipher, BlocksMatchTheStandardVectorsBothWays)
{
    struct Case
    {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const Case& c : cases) {
        const QByteArray key = hex(c.key);
        AesKey* object = AesSetKey(bytes(key), static_cast<size_t>(key.size()));
        ASSERT_NE(object, nullptr) << c.key;
        uint8_t out[16];
        AesEncryptBlock(object, bytes(hex(c.plain)), out);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 16).toHex(), QByteArray(c.cipher)) << c.key;
        AesDecryptBlock(object, bytes(hex(c.cipher)), out);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 16).toHex(), QByteArray(c.plain)) << c.key;
        AesFreeKey(object);
    }
    const uint8_t key20[20] = {};
    EXPECT_EQ(AesSetKey(key20, sizeof(key20)), nullptr);
}

// A block the cipher does not serve is reported and leaves the output as it
// was; a picture with such a block is no picture. A key object whose
// contexts were never given a key stands for a library that refuses.
TEST(PictureCipher, RefusedBlockIsReportedAndWritesNothing)
{
    AesKey unkeyed;
    unkeyed.encrypt = EVP_CIPHER_CTX_new();
    unkeyed.decrypt = EVP_CIPHER_CTX_new();
    const QByteArray in = hex("00112233445566778899aabbccddeeff");
    for (AesKey* key : {&unkeyed, static_cast<AesKey*>(nullptr)}) {
        uint8_t out[16];
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(AesEncryptBlock(key, bytes(in), out), -1);
        EXPECT_EQ(AesDecryptBlock(key, bytes(in), out), -1);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 16), QByteArray(16, char(0xA5)));
    }
    EVP_CIPHER_CTX_free(unkeyed.encrypt);
    EVP_CIPHER_CTX_free(unkeyed.decrypt);
}

TEST(PictureCipher, DerivedKeyFollowsTheDigestChain)
{
    struct Case
    {
        const char* pictureKey;
        const char* derived;
    };
    const Case cases[] = {
        {"abc", "ZjdhNGZhMDViMmI4"}, {"", "ZGVlMGM4ZDBiNzc1"}, {"123456", "OTE0ODU0MTU5NzRh"}};
    for (const Case& c : cases) {
        StreamDecrypt decrypt;
        ASSERT_EQ(decrypt.DeriveKey(c.pictureKey, static_cast<int>(strlen(c.pictureKey))), 0);
        EXPECT_EQ(QByteArray(decrypt.Key(), 16), QByteArray(c.derived)) << c.pictureKey;
        EXPECT_EQ(FrameEncoder::DeriveKey(c.pictureKey), QByteArray(c.derived));
        decrypt.Release();
    }
}

// Frames from the independent encoder come back as the picture, whatever
// part of the body is encrypted; lengths from the wire never lead the
// decryptor outside the frame or its output.
TEST(PictureDecrypt, FramesFromTheEncoderGiveThePictureBack)
{
    struct Case
    {
        int size;
        uint32_t encrypted;
        const char* what;
    };
    const Case cases[] = {
        {100, 0, "nothing encrypted"},
        {100, 32, "two blocks"},
        {100, 20, "a partial block rounds up"},
        {100, 5000, "more than the body"},
        {17, 32, "a body shorter than the blocks"},
        {5, 16, "a body shorter than one block"},
        {64, 64, "every byte"},
    };
    for (const Case& c : cases) {
        const QByteArray plain = picture(c.size);
        const QByteArray frame = FrameEncoder::MakeFrame("abc", plain, c.encrypted, hex("80010203"));
        QByteArray out;
        const int length = DecryptPicture("abc", frame, &out);
        ASSERT_EQ(length, c.size) << c.what;
        EXPECT_EQ(out.left(length), plain) << c.what;
        EXPECT_EQ(FrameSieveActiveCount(), 0) << c.what;
    }

    // A wrong key decrypts to something else; another type copies as is.
    const QByteArray plain = picture(48);
    QByteArray out;
    ASSERT_EQ(DecryptPicture("abd", FrameEncoder::MakeFrame("abc", plain, 48), &out), 48);
    EXPECT_NE(out.left(48), plain);
    FrameEncoder::Fields plainType;
    plainType.bodyLength = 48;
    plainType.encryptType = 2;
    plainType.encryptLength = 32;
    plainType.body = plain;
    ASSERT_EQ(DecryptPicture("abc", FrameEncoder::Build(plainType), &out), 48);
    EXPECT_EQ(out.left(48), plain);
}

TEST(PictureDecrypt, RefusesWhatHoldsNoWholeFrameAndOutputsTooSmall)
{
    FrameEncoder::Fields longer;
    longer.bodyLength = 1000;
    longer.encryptType = 1;
    longer.encryptLength = 16;
    longer.body = picture(100);
    QByteArray out;
    EXPECT_EQ(DecryptPicture("abc", FrameEncoder::Build(longer), &out), -1);
    EXPECT_EQ(DecryptPicture("abc", "KVA", &out), -1);
    EXPECT_EQ(DecryptPicture("abc", "no frame here at all, only text", &out), -1);
    EXPECT_EQ(DecryptPicture("abc", picture(10), nullptr), 0);

    // The output must hold the whole body, not only its encrypted part.
    const QByteArray frame = FrameEncoder::MakeFrame("abc", picture(64), 32);
    StreamDecrypt decrypt;
    ASSERT_EQ(decrypt.Init("abc", 3), 0);
    std::vector<uint8_t> small(64, 0xEE);
    EXPECT_EQ(decrypt.Decrypt(bytes(frame), static_cast<size_t>(frame.size()), small.data(), 63), -1);
    EXPECT_EQ(small, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(decrypt.Decrypt(bytes(frame), static_cast<size_t>(frame.size()), small.data(), 64), 64);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(small.data()), 64), picture(64));
    decrypt.Release();
    EXPECT_EQ(FrameSieveActiveCount(), 0);

    // Release without Init still pairs nothing it did not open.
    StreamDecrypt unused;
    unused.Release();
    EXPECT_EQ(FrameSieveActiveCount(), 0);
}

TEST(PictureDecrypt, FrameCopyDecryptsItsBodyInPlace)
{
    const QByteArray plain = picture(40);
    const QByteArray frame = FrameEncoder::MakeFrame("abc", plain, 32, hex("b1000000"));
    ASSERT_EQ(FrameSieveStartup(), 0);
    FrameSieveParser* parser = FrameSieveCreateParser(1024);
    ASSERT_EQ(FrameSieveInputData(parser, bytes(frame), static_cast<size_t>(frame.size())), 0);
    FrameSieveFrameInfo record;
    ASSERT_EQ(FrameSieveGetFrame(parser, &record), 0);
    StreamDecrypt decrypt;
    ASSERT_EQ(decrypt.DeriveKey("abc", 3), 0);
    std::vector<uint8_t> out(static_cast<size_t>(frame.size()));
    EXPECT_EQ(decrypt.DecryptFrame(record, out.data(), out.size() - 1), -1);
    ASSERT_EQ(decrypt.DecryptFrame(record, out.data(), out.size()), 40);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out.data()), frame.size()), frame.left(28) + plain);
    decrypt.Release();
    FrameSieveDestroyParser(parser);
    FrameSieveCleanup();
}

TEST(FrameLayer, FindsFramesOneAfterAnotherAndSkipsLeadingBytes)
{
    const QByteArray first = FrameEncoder::MakeFrame("k", picture(20), 0);
    const QByteArray second = FrameEncoder::MakeFrame("k", picture(33), 16, hex("9000000000000000"));
    const QByteArray data = "junkKV" + first + second + "KVAV";
    ASSERT_EQ(FrameSieveStartup(), 0);
    FrameSieveParser* parser = FrameSieveCreateParser(data.size());
    ASSERT_NE(parser, nullptr);
    ASSERT_EQ(FrameSieveInputData(parser, bytes(data), static_cast<size_t>(data.size())), 0);
    EXPECT_EQ(FrameSieveInputData(parser, bytes(data), 1), -1) << "beyond the capacity";
    FrameSieveFrameInfo info;
    ASSERT_EQ(FrameSieveGetFrame(parser, &info), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(info.frame), info.frameLength), first);
    EXPECT_EQ(info.bodyLength, 20u);
    ASSERT_EQ(FrameSieveGetFrame(parser, &info), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(info.frame), info.frameLength), second);
    EXPECT_EQ(info.body, info.frame + 24 + 8);
    EXPECT_EQ(info.encryptType, 1u);
    EXPECT_EQ(info.encryptLength, 16u);
    EXPECT_EQ(FrameSieveGetFrame(parser, &info), -1);
    EXPECT_EQ(info.body, nullptr);
    FrameSieveDestroyParser(parser);
    FrameSieveCleanup();
    EXPECT_EQ(FrameSieveCreateParser(100), nullptr) << "not started";
}

TEST(FrameLayer, ExtensionWalkStaysInsideTheArea)
{
    auto frameWith = [](const QByteArray& area, uint8_t areaLength) {
        FrameEncoder::Fields fields;
        fields.extensions = area;
        QByteArray frame = FrameEncoder::Build(fields);
        frame[22] = static_cast<char>(areaLength);
        return frame;
    };
    // 0x80 (4) | unknown 0x01 (4) | 0x90 (8) | 0xB3 (8)
    const QByteArray area = hex("80000000"
                                "01000000"
                                "9000000000000000"
                                "b300000000000000");
    const QByteArray frame = frameWith(area, static_cast<uint8_t>(area.size()));
    const auto find = [&](const QByteArray& f, uint8_t tag) {
        const uint8_t* at = FindFrameExtension(bytes(f), static_cast<size_t>(f.size()), tag);
        return at == nullptr ? -1 : static_cast<int>(at - bytes(f));
    };
    EXPECT_EQ(find(frame, 0x80), 24);
    EXPECT_EQ(find(frame, 0x90), 32);
    EXPECT_EQ(find(frame, 0xB3), 40);
    EXPECT_EQ(find(frame, 0x01), -1) << "an unlisted tag is never found";
    EXPECT_EQ(find(frame, 0x99), -1);
    // The area ends inside the last extension: it is not found.
    EXPECT_EQ(find(frameWith(area, static_cast<uint8_t>(area.size() - 1)), 0xB3), -1);
    // An area longer than the frame is cut at the frame's end.
    EXPECT_EQ(find(frameWith(area.left(20), 200), 0xB3), -1);
    QByteArray noMagic = frame;
    noMagic[0] = 'X';
    EXPECT_EQ(find(noMagic, 0x80), -1);
    EXPECT_EQ(FindFrameExtension(nullptr, 100, 0x80), nullptr);
}

TEST(FrameLayer, ChecksumsAndKeyCheck)
{
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    const uint8_t words[] = {1, 0, 0, 0, 2, 0, 0, 0, 0x10, 0x20};
    EXPECT_EQ(WordSum32(words, sizeof(words)), 3u + 0x2010u);
    EXPECT_EQ(XorChecksum(words, sizeof(words)), 1 ^ 2 ^ 0x10 ^ 0x20);
    EXPECT_EQ(XorChecksum(words, 1), 0);
    uint8_t text[] = {'a', 'Z', '1'};
    UpperCaseInPlace(text, sizeof(text));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(text), 3), QByteArray("AZ1"));

    const uint8_t input[] = {'K', 'V', 'A', 'V', 0x12, 0x34};
    const uint32_t crc = Crc32(input, sizeof(input));
    // Tag, pad, checksum low half, the two checked bytes, checksum high half.
    QByteArray area(8, '\0');
    area[0] = static_cast<char>(0xB3);
    area[2] = static_cast<char>(crc & 0xFF);
    area[3] = static_cast<char>((crc >> 8) & 0xFF);
    area[4] = 0x12;
    area[5] = 0x34;
    area[6] = static_cast<char>((crc >> 16) & 0xFF);
    area[7] = static_cast<char>((crc >> 24) & 0xFF);
    FrameEncoder::Fields fields;
    fields.extensions = area;
    const QByteArray good = FrameEncoder::Build(fields);
    StreamDecrypt decrypt;
    EXPECT_TRUE(decrypt.CheckKey(bytes(good), static_cast<size_t>(good.size())));
    QByteArray bad = good;
    bad[24 + 4] = 0;
    EXPECT_FALSE(decrypt.CheckKey(bytes(bad), static_cast<size_t>(bad.size())));
    const QByteArray none = FrameEncoder::Build(FrameEncoder::Fields());
    EXPECT_TRUE(decrypt.CheckKey(bytes(none), static_cast<size_t>(none.size())));
}

// Random data with frame magics and hostile header fields: every frame the
// layer reports lies inside the data, and decrypting never touches memory
// outside it (the sanitizer builds check the latter).
TEST(FrameLayer, RandomDataNeverLeadsOutsideTheBuffer)
{
    std::mt19937 random(20261212);
    for (int round = 0; round < 20000; ++round) {
        const int size = static_cast<int>(random() % 300);
        QByteArray data(size, '\0');
        for (int i = 0; i < size; ++i)
            data[i] = static_cast<char>(random() & 0xFF);
        for (int magic = static_cast<int>(random() % 4); magic > 0 && size >= 4; --magic) {
            const int at = static_cast<int>(random() % static_cast<unsigned>(size - 3));
            data.replace(at, 4, "KVAV");
            if (at + 8 <= size && random() % 2 == 0) {
                // A body length that fits what follows, sometimes.
                const uint32_t left = static_cast<uint32_t>(size - at);
                const uint32_t length = left > 24 ? static_cast<uint32_t>(random() % (left - 23)) : 0;
                for (int b = 0; b < 4; ++b)
                    data[at + 4 + b] = static_cast<char>((length >> (8 * b)) & 0xFF);
            }
        }
        const QByteArray copy(data.constData(), data.size());
        ASSERT_EQ(FrameSieveStartup(), 0);
        FrameSieveParser* parser = FrameSieveCreateParser(kFrameSieveDefaultCapacity);
        ASSERT_EQ(FrameSieveInputData(parser, bytes(copy), static_cast<size_t>(copy.size())), 0);
        FrameSieveFrameInfo info;
        int frames = 0;
        while (FrameSieveGetFrame(parser, &info) == 0) {
            ++frames;
            ASSERT_LE(static_cast<size_t>(info.body - info.frame) + info.bodyLength, info.frameLength);
            ASSERT_LE(info.frameLength, static_cast<uint32_t>(copy.size()));
            FindFrameExtension(info.frame, info.frameLength, static_cast<uint8_t>(random() & 0xFF));
            ASSERT_LT(frames, 100);
        }
        FrameSieveDestroyParser(parser);
        FrameSieveCleanup();
        QByteArray out;
        const int length = DecryptPicture("key", copy, &out);
        ASSERT_LE(length, static_cast<int>(copy.size()));
        FindFrameExtension(bytes(copy), static_cast<size_t>(copy.size()), 0xB3);
    }
    EXPECT_EQ(FrameSieveActiveCount(), 0);
}
