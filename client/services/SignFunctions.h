#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Digests, encodings, random strings and the AES functions behind the sign
// commands, the push client's request signature and the picture key
// derivation. Everything runs on the caller's thread and locks nothing.
namespace SignFunctions {

// Streaming MD5 (RFC 1321) on the cipher library's digest. A context that
// is never finished frees its digest state when it goes.
struct MD5Context
{
    MD5Context() = default;
    MD5Context(const MD5Context&) = delete;
    MD5Context& operator=(const MD5Context&) = delete;
    ~MD5Context();

    EVP_MD_CTX* digest = nullptr;
};
// Starts a new message, dropping one under way. When the cipher library
// cannot give MD5 (a configuration without it, as on FIPS-only systems) the
// context stays unstarted and a warning is logged.
void MD5Init(MD5Context* context);
// Adds bytes; nothing for a context that was not started.
void MD5Update(MD5Context* context, const unsigned char* bytes, size_t count);
// Writes the 16-byte digest and wipes the whole context. False, with the
// digest untouched, for a context that was not started or a digest the
// library did not finish: no stand-in digest is ever made.
bool MD5Final(MD5Context* context, unsigned char digest[16]);

// MD5 of the text's bytes up to its NUL; false as MD5Final.
bool HashMd5(const char* text, unsigned char digest[16]);
// 32 upper-case (or lower-case) hexadecimal digits and a NUL into a 33-byte
// buffer; 0, or -1 with the empty text when there is no MD5.
int HashMd5HexUpper(const char* text, char out[33]);
int HashMd5HexLower(const char* text, char out[33]);
// 32 lower-case hexadecimal digits, no NUL.
void Md5ToLowerHex(const unsigned char digest[16], char* out);

// SHA-1 (FIPS 180): 0 and the digest; -1 (output untouched) when the output
// is missing, the count is negative, or bytes are missing for a positive count.
// An empty input has its own digest.
int HashSha1(const unsigned char* bytes, int count, unsigned char digest[20]);
// HMAC-SHA1 (RFC 2104); a key longer than the 64-byte block is hashed first. 0.
int HmacSha1(const unsigned char* message, int messageLength, const unsigned char* key, int keyLength,
             unsigned char digest[20]);

// Base64 (standard alphabet, '=' filling, no line breaks) and a NUL into `out`
// (4 characters per started group of 3 bytes, plus one). 0, or -1 for missing
// bytes or buffer or a count of 0 or less.
int Base64EncodeRaw(const unsigned char* bytes, int count, char* out);
QString EvpBase64Encode(const unsigned char* bytes, int count);
// 0 with the decoded bytes (the filling taken off the count); -1 for text that
// is not Base64. `out` needs 3 bytes per 4 characters.
int EvpBase64Decode(const char* text, int length, unsigned char* out, int* outLength);

// `count` bytes from the system's random source; the count, or 0 when the
// source failed.
int RandomBytes(unsigned char* buffer, int count);
// min(count, 64) characters of the nonce alphabet (a-z, A-Z, 1-9, 0), no NUL.
// Returns how many were written: 0 when the random source failed, so that no
// predictable text ever stands in for a nonce.
int RandomAlnum(int count, char* out);

// AES-128-CBC with the fixed vector and PKCS#7 filling; the key is the first
// 16 bytes of the key text, zero-filled.
QString AesCbcEncryptBase64(const unsigned char* bytes, int count, const QByteArray& key);
// The decrypted bytes as text, one character per byte; empty when the text
// is not Base64 or the cipher refuses it.
QString AesCbcDecryptBase64(const char* text, int length, const QByteArray& key);

// Base64(HMAC-SHA1), 28 characters; empty when either text is missing.
QString HmacSha1Base64(const char* message, const char* key);
void HmacSha1SelfTest();

} // namespace SignFunctions
