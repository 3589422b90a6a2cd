#pragma once

#include <QString>

// The signatures and tokens the service's pages ask for.
class CSignUtil
{
public:
    static CSignUtil* Instance();
    static void ReleaseInstance();

    // `count` random characters of the nonce alphabet, at most 64; empty for a
    // count of 0 or less, or when the random source failed.
    QString CreateNonce(int count);
    // Base64(SHA-1(nonce + created + password)) over the first 256 bytes of
    // the composition; 28 characters. Empty when a text is missing.
    QString RequestSign(const char* nonce, const char* created, const char* password);
    // MD5 of the text as 32 upper-case hexadecimal digits.
    QString Md5HexUpper(const char* text);
    // Base64(SHA-1(text)), 28 characters.
    QString Sha1Base64(const char* text);
    // Base64 of AES(key + text + suffix), and back.
    QString Encrypt(const QString& text);
    QString Decrypt(const QString& text);

private:
    CSignUtil() = default;
    QString key;
};
