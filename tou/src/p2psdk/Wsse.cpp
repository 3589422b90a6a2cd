#include "korvel/tou/p2psdk/Wsse.h"

#include "korvel/tou/p2psdk/IsoTime.h"

#include <korvel/infra/Time.h>
#include <korvel/utils/Base64.h>
#include <korvel/utils/Sha1.h>
#include <korvel/utils/TextCopy.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace Korvel::Tou {

using Utils::CBase64;
using Utils::copyText;

namespace {

// Length of a token field, which may lack its terminating zero.
size_t fieldLength(const char (&field)[32])
{
    return strnlen(field, sizeof(field) - 1);
}

struct Piece
{
    const char* data;
    size_t length;
};

// The digest over the pieces, hashed one after the other: neither the
// secret nor the concatenation is ever copied into a buffer of fixed size.
void digestOf(std::initializer_list<Piece> pieces, char (&digest)[kWsseDigestSize])
{
    Korvel::Utils::CSha1 sha;
    for (const Piece& piece : pieces) {
        sha.update(piece.data, piece.length);
    }
    unsigned char hash[Korvel::Utils::Sha1HashSize];
    sha.final(hash, sizeof(hash));
    CBase64::encode(hash, sizeof(hash), digest, sizeof(digest));
}

void tokenDigest(const WsseToken& token, const char* password, char (&digest)[kWsseDigestSize])
{
    const Piece nonce{token.nonce, fieldLength(token.nonce)};
    const Piece created{token.created, fieldLength(token.created)};
    const Piece secret{password, strlen(password)};
    const size_t realmLength = fieldLength(token.realm);
    if (realmLength == 0) {
        digestOf({nonce, created, secret}, digest);
        return;
    }
    const Piece colon{":", 1};
    digestOf({nonce,
              created,
              {token.realm, realmLength},
              colon,
              {token.username, fieldLength(token.username)},
              colon,
              secret},
             digest);
}

// Compares in time independent of where the texts differ.
bool sameDigest(const char* a, size_t aLength, const char* b, size_t bLength)
{
    unsigned char difference = aLength == bLength ? 0 : 1;
    const size_t length = aLength < bLength ? aLength : bLength;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

} // namespace

int calcWsseDigest(const char* nonce, const char* created, char* digest, const char* secret)
{
    if (!nonce || !created || !digest || !secret) {
        return -1;
    }
    char text[kWsseDigestSize];
    digestOf({{nonce, strlen(nonce)}, {created, strlen(created)}, {secret, strlen(secret)}}, text);
    memcpy(digest, text, sizeof(text));
    return 0;
}

int signWsse(WsseToken* token, const char* password)
{
    if (!token || !password) {
        return -1;
    }
    char digest[kWsseDigestSize];
    tokenDigest(*token, password, digest);
    copyText(token->passwordDigest, digest);
    return 0;
}

int fillWsseToken(WsseToken* token, const char* username, const char* password, int nonce, int64_t created)
{
    if (!token || !username || !password) {
        return -1;
    }
    *token = WsseToken{};
    if (!strchr(username, '\\')) {
        copyText(token->realm, kWsseRequestRealm);
    }
    copyText(token->username, username);
    snprintf(token->nonce, sizeof(token->nonce), "%d", nonce);
    formatIsoTime(token->created, sizeof(token->created), created);
    return signWsse(token, password);
}

int base64Encode(const unsigned char* bytes, int length, char* out)
{
    const int needed = CBase64::encodedLength(length);
    if (needed < 0) {
        return -1;
    }
    return CBase64::encode(bytes, length, out, needed + 1) < 0 ? -1 : 0;
}

int checkWsseAt(int64_t t, const WsseToken* token, const char* password, int tolerance)
{
    if (!token || !password || tolerance < 0) {
        return -1;
    }
    int64_t created = 0;
    char createdText[32];
    copyText(createdText, token->created);
    if (!tryParseIsoTime(createdText, &created)) {
        return -1;
    }
    // Unsigned difference: exact for any two 64-bit times, no overflow.
    const uint64_t distance = created > t ? static_cast<uint64_t>(created) - static_cast<uint64_t>(t)
                                          : static_cast<uint64_t>(t) - static_cast<uint64_t>(created);
    if (distance > static_cast<uint64_t>(tolerance)) {
        return -1;
    }
    char digest[kWsseDigestSize];
    tokenDigest(*token, password, digest);
    return sameDigest(digest, strlen(digest), token->passwordDigest, fieldLength(token->passwordDigest)) ? 0
                                                                                                         : -1;
}

int checkWsse(const WsseToken* token, const char* password, int tolerance)
{
    const int64_t now = Korvel::Infra::utcNowSeconds();
    if (checkWsseAt(now, token, password, tolerance) == 0) {
        return 0;
    }
    return checkWsseAt(now + localZoneOffset(now), token, password, tolerance);
}

} // namespace Korvel::Tou
