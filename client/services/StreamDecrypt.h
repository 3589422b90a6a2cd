#pragma once

#include "platform/FrameSieve.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

struct AesKey;

// Turns one frame of the camera media container into the picture it carries:
// the frame-parsing layer finds the first frame, the picture key gives a
// 16-byte AES key, and the leading encrypted blocks of the frame's body are
// decrypted one 16-byte block at a time (no chaining), the rest copied.
// One object per picture: Init, Decrypt, Release.
class StreamDecrypt
{
public:
    StreamDecrypt() = default;
    virtual ~StreamDecrypt() = default;
    StreamDecrypt(const StreamDecrypt&) = delete;
    StreamDecrypt& operator=(const StreamDecrypt&) = delete;

    // 0, or -1 when the parsing layer or the key object is not to be had.
    int Init(const char* keyText, int length);
    // key = the first 16 characters of Base64(hex(MD5("QZ:" + hex(MD5(keyText))))).
    int DeriveKey(const char* keyText, int length);
    // The body length of the first frame in the data, with its picture in
    // out[0, body length); -1 when there is no frame or `capacity` cannot
    // hold the body. Nothing is read or written outside the frame and out.
    int Decrypt(const uint8_t* data, size_t length, uint8_t* out, size_t capacity);
    // Copies the whole frame to out and decrypts its body's blocks in place;
    // the body length, or -1 when out cannot hold the frame.
    int DecryptFrame(const FrameSieveFrameInfo& record, uint8_t* out, size_t capacity);
    // Frees what Init made and closes the parsing layer; always 0.
    int Release();
    // Whether the frame's key-check extension (0xB3), if any, matches.
    bool CheckKey(const uint8_t* frame, size_t frameLength);

    const char* Key() const { return key; }

private:
    // How many leading bytes of a body are decrypted: the encrypted length
    // rounded up to whole blocks, but never a block reaching past the body.
    static size_t DecryptedSpan(const FrameSieveFrameInfo& record);

    char* key = nullptr;
    int keyLen = 0;
    FrameSieveParser* parser = nullptr;
    AesKey* schedule = nullptr;
    bool started = false;
};

// The one-call form of the picture proxy: resizes *output to hold the body
// and returns the picture's length (> 0), or 0 / -1 on failure.
int DecryptPicture(const QByteArray& key, const QByteArray& body, QByteArray* output);

// The extension with `tag` in the frame's extension area, or null. Only
// extensions that lie wholly inside the area and the frame are found.
const uint8_t* FindFrameExtension(const uint8_t* frame, size_t frameLength, uint8_t tag);

// CRC-32 of IEEE 802.3.
uint32_t Crc32(const uint8_t* bytes, size_t length);
// Sum of the little-endian 32-bit words, the last partial word included.
uint32_t WordSum32(const uint8_t* bytes, size_t length);
// XOR of all bytes; 0 for missing bytes or fewer than 2.
int XorChecksum(const uint8_t* bytes, size_t length);
void UpperCaseInPlace(uint8_t* bytes, size_t length);
