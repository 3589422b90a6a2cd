#pragma once

#include <QByteArray>

#include <cstdint>

// Makes frames of the camera media container the way a camera and the cloud
// store them, for the picture service stand-in and the decryptor's tests.
// Written from the container layout and the key rule alone, with OpenSSL for
// the digests and the cipher:
//
//   0 "KVAV" | 4 body length (LE32) | 8 encryption type | 12 encrypted length
//   (LE32) | 22 extension area length | 24 extensions | body
//
// key = first 16 characters of Base64(hex(MD5("QZ:" + hex(MD5(picture key))))),
// and the encrypted part is AES-128 in ECB mode, whole 16-byte blocks.
class FrameEncoder
{
public:
    struct Fields
    {
        uint32_t bodyLength = 0;
        uint8_t encryptType = 0;
        uint32_t encryptLength = 0;
        QByteArray extensions;
        QByteArray body;
    };

    // The header fields written exactly as given (lengths need not match),
    // then the extensions and the body.
    static QByteArray Build(const Fields& fields);

    // A well-formed frame whose body is `picture` with its first
    // `encryptLength` bytes (rounded up to whole blocks that fit) encrypted.
    static QByteArray MakeFrame(const QByteArray& pictureKey, const QByteArray& picture,
                                uint32_t encryptLength, const QByteArray& extensions = QByteArray());

    // The 16-character AES key for a picture key.
    static QByteArray DeriveKey(const QByteArray& pictureKey);
    // AES-128-ECB of whole blocks, no filling; `data` must be a multiple of 16.
    static QByteArray EncryptEcb(const QByteArray& key, const QByteArray& data);
};
