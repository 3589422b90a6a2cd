#include "services/StreamDecrypt.h"

#include "services/Aes.h"
#include "services/SignFunctions.h"

#include <korvel/utils/ByteOrder.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr size_t kBlock = 16;
constexpr int kDerivedKeyLength = 16;
constexpr uint8_t kEncryptedWithAes = 1;
constexpr uint8_t kKeyCheckTag = 0xB3;
const char kKeyPrefix[] = "QZ:";

// Total length of each known extension; unknown tags count as 4 bytes.
int extensionLength(uint8_t tag, bool* known)
{
    struct Entry
    {
        uint8_t tag;
        uint8_t length;
    };
    static const Entry kTable[] = {
        {0x80, 4}, {0x81, 4}, {0x82, 8}, {0x83, 4}, {0x84, 8}, {0x85, 4}, {0x88, 8}, {0x89, 4}, {0x8A, 8},
        {0x90, 8}, {0x91, 8}, {0x92, 8}, {0x93, 8}, {0x94, 4}, {0x95, 8}, {0x96, 4}, {0x97, 8}, {0x98, 4},
        {0x99, 8}, {0x9A, 8}, {0x9B, 8}, {0x9C, 8}, {0xB0, 8}, {0xB1, 4}, {0xB2, 4}, {0xB3, 8}};
    for (const Entry& entry : kTable) {
        if (entry.tag == tag) {
            *known = true;
            return entry.length;
        }
    }
    *known = false;
    return 4;
}

// "" when the cipher library gives no MD5.
std::string md5Hex(const unsigned char* bytes, size_t length)
{
    SignFunctions::MD5Context context;
    SignFunctions::MD5Init(&context);
    SignFunctions::MD5Update(&context, bytes, length);
    unsigned char digest[16];
    if (!SignFunctions::MD5Final(&context, digest))
        return std::string();
    char hex[32];
    SignFunctions::Md5ToLowerHex(digest, hex);
    return std::string(hex, sizeof(hex));
}

uint16_t readLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Decrypts the first `span` bytes (whole blocks) of `in` into `out`, which
// may be `in`; false when the cipher refused a block.
bool decryptBlocks(AesKey* schedule, const uint8_t* in, uint8_t* out, size_t span)
{
    for (size_t offset = 0; offset < span; offset += kBlock) {
        if (AesDecryptBlock(schedule, in + offset, out + offset) != 0)
            return false;
    }
    return true;
}

} // namespace

int StreamDecrypt::Init(const char* keyText, int length)
{
    keyLen = kDerivedKeyLength;
    started = true;
    if (FrameSieveStartup() != 0)
        return -1;
    parser = FrameSieveCreateParser(kFrameSieveDefaultCapacity);
    if (parser == nullptr)
        return -1;
    AesInitTables();
    return DeriveKey(keyText, length);
}

int StreamDecrypt::DeriveKey(const char* keyText, int length)
{
    const size_t count = keyText == nullptr || length < 0 ? 0 : static_cast<size_t>(length);
    const std::string first = md5Hex(reinterpret_cast<const unsigned char*>(keyText), count);
    const std::string salted = kKeyPrefix + first;
    const std::string second =
        first.empty() ? first : md5Hex(reinterpret_cast<const unsigned char*>(salted.data()), salted.size());
    if (second.empty()) {
        // No key rather than one made from a digest that was never computed:
        // the picture goes out as received, as for any key that cannot be made.
        delete[] key;
        key = nullptr;
        AesFreeKey(schedule);
        schedule = nullptr;
        return -1;
    }
    char base64[45] = {};
    SignFunctions::Base64EncodeRaw(reinterpret_cast<const unsigned char*>(second.data()),
                                   static_cast<int>(second.size()), base64);

    delete[] key;
    keyLen = kDerivedKeyLength;
    key = new char[kDerivedKeyLength]();
    std::memcpy(key, base64, kDerivedKeyLength);
    AesFreeKey(schedule);
    schedule = AesSetKey(reinterpret_cast<const uint8_t*>(key), static_cast<size_t>(keyLen));
    return schedule == nullptr ? -1 : 0;
}

size_t StreamDecrypt::DecryptedSpan(const FrameSieveFrameInfo& record)
{
    if (record.encryptType != kEncryptedWithAes)
        return 0;
    const size_t rounded = (static_cast<size_t>(record.encryptLength) + kBlock - 1) / kBlock * kBlock;
    const size_t wholeBlocks = record.bodyLength / kBlock * kBlock;
    return rounded < wholeBlocks ? rounded : wholeBlocks;
}

int StreamDecrypt::Decrypt(const uint8_t* data, size_t length, uint8_t* out, size_t capacity)
{
    if (parser == nullptr || schedule == nullptr)
        return -1;
    if (FrameSieveInputData(parser, data, length) != 0)
        return -1;
    FrameSieveFrameInfo record;
    if (FrameSieveGetFrame(parser, &record) != 0) {
        FrameSieveResetParser(parser);
        return -1;
    }
    // The whole body is written, so the output must hold the body, not only
    // its encrypted part.
    if (out == nullptr || capacity < record.bodyLength) {
        FrameSieveResetParser(parser);
        return -1;
    }
    const size_t span = DecryptedSpan(record);
    if (!decryptBlocks(schedule, record.body, out, span)) {
        FrameSieveResetParser(parser);
        return -1;
    }
    if (record.bodyLength > span)
        std::memcpy(out + span, record.body + span, record.bodyLength - span);
    const int bodyLength = static_cast<int>(record.bodyLength);
    FrameSieveResetParser(parser);
    return bodyLength;
}

int StreamDecrypt::DecryptFrame(const FrameSieveFrameInfo& record, uint8_t* out, size_t capacity)
{
    if (schedule == nullptr || record.frame == nullptr || record.body == nullptr || out == nullptr ||
        capacity < record.frameLength || record.body < record.frame ||
        static_cast<size_t>(record.body - record.frame) + record.bodyLength > record.frameLength) {
        return -1;
    }
    std::memcpy(out, record.frame, record.frameLength);
    uint8_t* const body = out + (record.body - record.frame);
    if (!decryptBlocks(schedule, body, body, DecryptedSpan(record)))
        return -1;
    return static_cast<int>(record.bodyLength);
}

int StreamDecrypt::Release()
{
    AesFreeKey(schedule);
    schedule = nullptr;
    if (parser != nullptr) {
        FrameSieveDestroyParser(parser);
        parser = nullptr;
    }
    // Paired with Init's startup, even when that startup failed.
    if (started)
        FrameSieveCleanup();
    started = false;
    delete[] key;
    key = nullptr;
    return 0;
}

bool StreamDecrypt::CheckKey(const uint8_t* frame, size_t frameLength)
{
    const uint8_t* extension = FindFrameExtension(frame, frameLength, kKeyCheckTag);
    if (extension == nullptr)
        return true;
    const uint32_t expected = (uint32_t(readLe16(extension + 6)) << 16) | readLe16(extension + 2);
    // The checksum covers the magic and the extension's bytes 4 and 5.
    uint8_t input[6];
    std::memcpy(input, kFrameMagic, sizeof(kFrameMagic));
    input[4] = extension[4];
    input[5] = extension[5];
    return Crc32(input, sizeof(input)) == expected;
}

int DecryptPicture(const QByteArray& key, const QByteArray& body, QByteArray* output)
{
    if (output == nullptr)
        return 0;
    StreamDecrypt decrypt;
    // A frame's body lies inside the data, so the data's size always holds it.
    output->resize(body.size());
    int result = -1;
    if (decrypt.Init(key.constData(), static_cast<int>(key.size())) == 0) {
        result = decrypt.Decrypt(reinterpret_cast<const uint8_t*>(body.constData()),
                                 static_cast<size_t>(body.size()), reinterpret_cast<uint8_t*>(output->data()),
                                 static_cast<size_t>(output->size()));
    }
    decrypt.Release();
    return result;
}

const uint8_t* FindFrameExtension(const uint8_t* frame, size_t frameLength, uint8_t tag)
{
    if (frame == nullptr || frameLength < kFrameHeaderLength ||
        std::memcmp(frame, kFrameMagic, sizeof(kFrameMagic)) != 0)
        return nullptr;
    size_t areaEnd = kFrameHeaderLength + frame[kFrameExtensionLengthOffset];
    if (areaEnd > frameLength)
        areaEnd = frameLength;
    size_t position = kFrameHeaderLength;
    while (position < areaEnd) {
        bool known = false;
        const size_t length = static_cast<size_t>(extensionLength(frame[position], &known));
        if (known && frame[position] == tag)
            return position + length <= areaEnd ? frame + position : nullptr;
        position += length;
    }
    return nullptr;
}

uint32_t Crc32(const uint8_t* bytes, size_t length)
{
    static const auto table = [] {
        struct Table
        {
            uint32_t entries[256];
        } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
            t.entries[i] = value;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = table.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t WordSum32(const uint8_t* bytes, size_t length)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4)
        sum += Korvel::Utils::getLittle32(bytes + i);
    uint32_t tail = 0;
    for (size_t shift = 0; i < length; ++i, shift += 8)
        tail |= uint32_t(bytes[i]) << shift;
    return sum + tail;
}

int XorChecksum(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 2)
        return 0;
    uint8_t value = 0;
    for (size_t i = 0; i < length; ++i)
        value ^= bytes[i];
    return value;
}

void UpperCaseInPlace(uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(std::toupper(bytes[i]));
}
