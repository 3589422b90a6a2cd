#pragma once

#include <cstdint>

namespace Korvel::Tou {

// The realm a request is signed in, and the one a 401 challenge names; they
// are different on purpose, the server tells them apart.
inline constexpr const char* kWsseRequestRealm = "RUZ2U";
inline constexpr const char* kWsseChallengeRealm = "tembra";

// Base64 of a 20-byte SHA-1 digest plus its terminating zero.
inline constexpr int kWsseDigestSize = 29;

// WSSE UsernameToken of a signalling message. Every field is a
// NUL-terminated text of at most 31 characters.
struct WsseToken
{
    char username[32] = {};
    char passwordDigest[32] = {};
    char nonce[32] = {};
    char created[32] = {};
    char realm[32] = {};
};

// Fills a request's token: realm "RUZ2U" (empty when the user name holds a
// backslash, as domain accounts are signed without one), the user name, the
// nonce as signed decimal text and created as the ISO-8601 text of the given
// time; then signs it with the password. -1 for a null argument, else 0.
int fillWsseToken(WsseToken* token, const char* username, const char* password, int nonce, int64_t created);

// Computes passwordDigest from the token's realm, username, nonce and created
// and the password: the secret is "realm:username:password", or the password
// alone when the realm is empty. -1 for a null argument, else 0.
int signWsse(WsseToken* token, const char* password);

// digest = Base64(SHA-1(nonce, created and secret concatenated)), 28
// characters and a terminating zero; digest must hold kWsseDigestSize bytes.
// Texts of any length are hashed whole. -1 for a null argument, else 0.
int calcWsseDigest(const char* nonce, const char* created, char* digest, const char* secret);

// Standard Base64 with "=" padding, NUL-terminated; out must hold
// 4 * ((length + 2) / 3) + 1 bytes. -1 for a null pointer or length <= 0.
int base64Encode(const unsigned char* bytes, int length, char* out);

// Receiving side: 0 when created lies within tolerance seconds of t and the
// digest matches the password, else -1 (also for a created text that does
// not parse).
int checkWsseAt(int64_t t, const WsseToken* token, const char* password, int tolerance);
// checkWsseAt with t = now, then with now shifted by the local zone offset,
// for peers that put their local time into created.
int checkWsse(const WsseToken* token, const char* password, int tolerance);

} // namespace Korvel::Tou
