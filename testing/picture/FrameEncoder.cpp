#include "picture/FrameEncoder.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

void putLe32(QByteArray& out, int at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

QByteArray md5Hex(const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &length, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex();
}

} // namespace

QByteArray FrameEncoder::Build(const Fields& fields)
{
    QByteArray frame(24, '\0');
    frame[0] = 'K';
    frame[1] = 'V';
    frame[2] = 'A';
    frame[3] = 'V';
    putLe32(frame, 4, fields.bodyLength);
    frame[8] = static_cast<char>(fields.encryptType);
    putLe32(frame, 12, fields.encryptLength);
    frame[22] = static_cast<char>(fields.extensions.size() & 0xFF);
    return frame + fields.extensions + fields.body;
}

QByteArray FrameEncoder::DeriveKey(const QByteArray& pictureKey)
{
    const QByteArray second = md5Hex("QZ:" + md5Hex(pictureKey));
    return second.toBase64().left(16);
}

QByteArray FrameEncoder::EncryptEcb(const QByteArray& key, const QByteArray& data)
{
    QByteArray out(data.size() + 16, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    int written = 0;
    int last = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(data.constData()),
                      static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(written + last);
    return out;
}

QByteArray FrameEncoder::MakeFrame(const QByteArray& pictureKey, const QByteArray& picture,
                                   uint32_t encryptLength, const QByteArray& extensions)
{
    qsizetype span = (static_cast<qsizetype>(encryptLength) + 15) / 16 * 16;
    span = std::min(span, picture.size() / 16 * 16);
    Fields fields;
    fields.bodyLength = static_cast<uint32_t>(picture.size());
    fields.encryptType = 1;
    fields.encryptLength = encryptLength;
    fields.extensions = extensions;
    fields.body = EncryptEcb(DeriveKey(pictureKey), picture.left(span)) + picture.mid(span);
    return Build(fields);
}
