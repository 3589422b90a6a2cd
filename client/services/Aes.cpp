#include "services/Aes.h"

#include <cstring>
#include <mutex>

namespace {

struct Tables
{
    uint8_t power[256];
    uint8_t logarithm[256];
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
};

Tables& tables()
{
    static Tables instance;
    return instance;
}

uint8_t rotateLeft8(uint8_t value, int bits)
{
    return static_cast<uint8_t>((value << bits) | (value >> (8 - bits)));
}

uint8_t timesTwo(uint8_t value)
{
    return static_cast<uint8_t>((value << 1) ^ ((value & 0x80) != 0 ? 0x1B : 0x00));
}

void buildTables()
{
    Tables& t = tables();
    // Powers and logarithms of the generator 3 under x^8 + x^4 + x^3 + x + 1.
    uint8_t value = 1;
    for (int i = 0; i < 255; ++i) {
        t.power[i] = value;
        t.logarithm[value] = static_cast<uint8_t>(i);
        value = static_cast<uint8_t>(value ^ timesTwo(value));
    }
    t.power[255] = t.power[0];
    t.logarithm[0] = 0;

    // The S-box: the multiplicative inverse, then the affine map with 0x63.
    for (int i = 0; i < 256; ++i) {
        const uint8_t inverse = i == 0 ? 0 : t.power[(255 - t.logarithm[i]) % 255];
        const uint8_t s = static_cast<uint8_t>(inverse ^ rotateLeft8(inverse, 1) ^ rotateLeft8(inverse, 2) ^
                                               rotateLeft8(inverse, 3) ^ rotateLeft8(inverse, 4) ^ 0x63);
        t.sbox[i] = s;
        t.inverseSbox[s] = static_cast<uint8_t>(i);
    }
}

uint8_t multiply(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0)
        return 0;
    const Tables& t = tables();
    return t.power[(t.logarithm[a] + t.logarithm[b]) % 255];
}

uint32_t subWord(uint32_t word)
{
    const uint8_t* sbox = tables().sbox;
    return (uint32_t(sbox[(word >> 24) & 0xFF]) << 24) | (uint32_t(sbox[(word >> 16) & 0xFF]) << 16) |
           (uint32_t(sbox[(word >> 8) & 0xFF]) << 8) | uint32_t(sbox[word & 0xFF]);
}

// The state keeps FIPS-197's order: row r, column c is byte r + 4c.
void addRoundKey(AesKey* key, uint32_t round)
{
    for (int c = 0; c < 4; ++c) {
        const uint32_t word = key->expanded[4 * round + c];
        for (int r = 0; r < 4; ++r)
            key->block[r + 4 * c] ^= static_cast<uint8_t>(word >> (24 - 8 * r));
    }
}

void substitute(uint8_t* block, const uint8_t* box)
{
    for (int i = 0; i < 16; ++i)
        block[i] = box[block[i]];
}

void shiftRows(uint8_t* block, bool inverse)
{
    uint8_t copy[16];
    std::memcpy(copy, block, 16);
    for (int r = 1; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const int shifted = (c + r) % 4;
            if (inverse)
                block[r + 4 * shifted] = copy[r + 4 * c];
            else
                block[r + 4 * c] = copy[r + 4 * shifted];
        }
    }
}

void mixColumns(uint8_t* block, bool inverse)
{
    static const uint8_t forward[4] = {2, 3, 1, 1};
    static const uint8_t backward[4] = {14, 11, 13, 9};
    const uint8_t* m = inverse ? backward : forward;
    for (int c = 0; c < 4; ++c) {
        uint8_t* column = block + 4 * c;
        uint8_t a[4];
        std::memcpy(a, column, 4);
        for (int r = 0; r < 4; ++r) {
            column[r] = static_cast<uint8_t>(multiply(m[0], a[r]) ^ multiply(m[1], a[(r + 1) % 4]) ^
                                             multiply(m[2], a[(r + 2) % 4]) ^ multiply(m[3], a[(r + 3) % 4]));
        }
    }
}

} // namespace

void AesInitTables()
{
    static std::once_flag built;
    std::call_once(built, buildTables);
}

AesKey* AesSetKey(const uint8_t* key, size_t length)
{
    if (key == nullptr || (length != 16 && length != 24 && length != 32))
        return nullptr;
    AesInitTables();
    auto* object = new AesKey();
    const uint32_t words = static_cast<uint32_t>(length / 4);
    object->keyWords = static_cast<uint8_t>(words);
    object->rounds = words + 6;
    const uint32_t total = 4 * (object->rounds + 1);
    for (uint32_t i = 0; i < words; ++i) {
        object->expanded[i] = (uint32_t(key[4 * i]) << 24) | (uint32_t(key[4 * i + 1]) << 16) |
                              (uint32_t(key[4 * i + 2]) << 8) | uint32_t(key[4 * i + 3]);
    }
    uint8_t rcon = 1;
    for (uint32_t i = words; i < total; ++i) {
        uint32_t temp = object->expanded[i - 1];
        if (i % words == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = timesTwo(rcon);
        } else if (words > 6 && i % words == 4) {
            temp = subWord(temp);
        }
        object->expanded[i] = object->expanded[i - words] ^ temp;
    }
    return object;
}

void AesFreeKey(AesKey* key)
{
    if (key != nullptr)
        std::memset(key, 0, sizeof(*key));
    delete key;
}

void AesEncryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16])
{
    std::memcpy(key->block, in, 16);
    addRoundKey(key, 0);
    for (uint32_t round = 1; round < key->rounds; ++round) {
        substitute(key->block, tables().sbox);
        shiftRows(key->block, false);
        mixColumns(key->block, false);
        addRoundKey(key, round);
    }
    substitute(key->block, tables().sbox);
    shiftRows(key->block, false);
    addRoundKey(key, key->rounds);
    std::memcpy(out, key->block, 16);
}

void AesDecryptBlock(AesKey* key, const uint8_t in[16], uint8_t out[16])
{
    std::memcpy(key->block, in, 16);
    addRoundKey(key, key->rounds);
    for (uint32_t round = key->rounds - 1; round >= 1; --round) {
        shiftRows(key->block, true);
        substitute(key->block, tables().inverseSbox);
        addRoundKey(key, round);
        mixColumns(key->block, true);
    }
    shiftRows(key->block, true);
    substitute(key->block, tables().inverseSbox);
    addRoundKey(key, 0);
    std::memcpy(out, key->block, 16);
}
