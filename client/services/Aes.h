#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The block cipher of the picture decryptor (FIPS-197), one 16-byte block at
// a time with no chaining, on the cipher library the program already links
// for its signatures. A key object holds one encrypting and one decrypting
// context, so it serves one block operation at a time.
struct AesKey
{
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
};

// Kept for the callers that prepare the cipher before the first key; the
// library needs no tables of ours, so this does nothing.
void AesInitTables();
// A key object for a 16-, 24- or 32-byte key; null for any other length,
// missing key bytes or a cipher library that refuses the key.
AesKey* AesSetKey(const uint8_t* key, size_t length);
void AesFreeKey(AesKey* key);
// One block: 0, or -1 with out untouched when there is no key object or the
// cipher refuses the block.
int AesEncryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16]);
int AesDecryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16]);
