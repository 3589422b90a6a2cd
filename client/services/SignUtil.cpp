#include "services/SignUtil.h"
#include "services/SignFunctions.h"

#include <algorithm>
#include <cstring>

using namespace SignFunctions;

namespace {

CSignUtil*& instanceSlot()
{
    static CSignUtil* instance = nullptr;
    return instance;
}

const char kSuffix[] = "Vd8nLq3ZsYwe";

QString sha1Base64(const unsigned char* bytes, int count)
{
    unsigned char digest[20];
    if (HashSha1(bytes, count, digest) != 0)
        return QString("");
    char text[29] = {0};
    Base64EncodeRaw(digest, 20, text);
    return QString::fromLatin1(text);
}

} // namespace

CSignUtil* CSignUtil::Instance()
{
    CSignUtil*& instance = instanceSlot();
    if (instance == nullptr)
        instance = new CSignUtil();
    return instance;
}

void CSignUtil::ReleaseInstance()
{
    CSignUtil*& instance = instanceSlot();
    delete instance;
    instance = nullptr;
}

QString CSignUtil::CreateNonce(int count)
{
    if (count <= 0)
        return QString("");
    // A nonce never has more than 64 characters; a page's huge length must
    // not make a buffer of that size.
    char buffer[65] = {0};
    RandomAlnum(count, buffer);
    return QString::fromLatin1(buffer);
}

QString CSignUtil::RequestSign(const char* nonce, const char* created, const char* password)
{
    if (nonce == nullptr || created == nullptr || password == nullptr)
        return QString("");
    // The service signs the composition as its fixed 256-byte buffer held it.
    unsigned char composed[256];
    size_t used = 0;
    for (const char* part : {nonce, created, password}) {
        const size_t take = std::min(std::strlen(part), sizeof composed - used);
        std::memcpy(composed + used, part, take);
        used += take;
    }
    return sha1Base64(composed, static_cast<int>(used));
}

QString CSignUtil::Md5HexUpper(const char* text)
{
    if (text == nullptr)
        return QString("");
    char hex[33];
    if (HashMd5HexUpper(text, hex) != 0)
        return QString("");
    return QString::fromLatin1(hex, 32);
}

QString CSignUtil::Sha1Base64(const char* text)
{
    if (text == nullptr)
        return QString("");
    return sha1Base64(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

QString CSignUtil::Encrypt(const QString& text)
{
    const QByteArray keyBytes = key.toLatin1();
    const QByteArray plain = keyBytes + text.toLatin1() + QByteArray(kSuffix);
    return AesCbcEncryptBase64(reinterpret_cast<const unsigned char*>(plain.constData()),
                               static_cast<int>(plain.size()), keyBytes);
}

QString CSignUtil::Decrypt(const QString& text)
{
    const QByteArray cipher = text.toLatin1();
    QString plain = AesCbcDecryptBase64(cipher.constData(), static_cast<int>(cipher.size()), key.toLatin1());
    if (plain.size() > 24)
        plain = plain.mid(key.size(), plain.size() - key.size() - 12);
    return plain;
}
