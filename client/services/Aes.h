#pragma once

#include <cstddef>
#include <cstdint>

// The block cipher of the picture decryptor (FIPS-197), with its tables
// computed at run time. A key object holds its own working block, so it
// serves one block operation at a time.
struct AesKey
{
    uint8_t block[16];
    // Key length in 32-bit words: 4, 6 or 8.
    uint8_t keyWords;
    // 10, 12 or 14.
    uint32_t rounds;
    uint32_t expanded[60];
};

// Builds the tables once per process; safe to call from any thread.
void AesInitTables();
// A key object for a 16-, 24- or 32-byte key; null for any other length or
// missing key bytes. Builds the tables when needed.
AesKey* AesSetKey(const uint8_t* key, size_t length);
void AesFreeKey(AesKey* key);
void AesEncryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16]);
