#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvel::Utils {

// Digest length in bytes and its length as hexadecimal text.
inline constexpr size_t Sha1HashSize = 20;
inline constexpr size_t Sha1HexLength = 40;

// SHA-1 (FIPS 180-1) over bytes fed in any pieces. Taking the digest finishes
// the hash; the digest can then be read again any number of times, and the
// next non-empty update starts a new message.
class CSha1
{
public:
    CSha1();
    ~CSha1();

    CSha1(const CSha1&) = default;
    CSha1& operator=(const CSha1&) = default;

    void update(const void* data, size_t length);

    // Writes the 20-byte digest; hash must hold at least Sha1HashSize bytes.
    void final(unsigned char* hash, size_t len);

    // Writes the digest as 40 lower-case hexadecimal characters, followed by a
    // terminating zero only when len leaves room for it (len > 40).
    void hex(char* str, size_t len);

private:
    struct Context
    {
        uint64_t bitCount;
        uint32_t state[5];
        uint32_t blockUsed;
        unsigned char block[64];
        unsigned char digest[Sha1HashSize];
        bool finished;
    };

    void restart();
    void transform(const unsigned char* block);
    void finish();

    Context m_ctx;
};

} // namespace Korvel::Utils
