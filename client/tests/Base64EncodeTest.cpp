// The page command "Base64Encode" encodes whole files, and the encoder runs
// for every one: it must need memory for its input's text only, and give the
// same text as the cipher library's encoder whatever the size.

#include "services/Base64.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes asked of operator new on this thread while a count is running.
thread_local size_t* allocated = nullptr;

size_t bytesAllocatedBy(const std::function<void()>& work)
{
    size_t total = 0;
    allocated = &total;
    work();
    allocated = nullptr;
    return total;
}

} // namespace

void* operator new(std::size_t size)
{
    if (allocated != nullptr)
        *allocated += size;
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size))
            return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

TEST(Base64Encode, NeedsMemoryForTheTextOfItsInputOnly)
{
    const std::vector<unsigned char> small(16, 0x5A);
    std::string text;
    const size_t used = bytesAllocatedBy([&] { text = Base64::Encode(small.data(), small.size()); });
    EXPECT_EQ(text, "WlpaWlpaWlpaWlpaWlpaWg==");
    // The 24 characters and their terminator; nothing sized for some
    // largest input.
    EXPECT_LE(used, 64u);

    const std::vector<unsigned char> large(100000, 0x01);
    const size_t usedLarge = bytesAllocatedBy([&] { text = Base64::Encode(large.data(), large.size()); });
    EXPECT_LE(usedLarge, (large.size() + 2) / 3 * 4 + 64);
}

// Inputs around the encoder's inner piece size (3 MiB) come out as one
// encoding, the same bytes as the cipher library's.
TEST(Base64Encode, TextEqualsTheCipherLibrarysAcrossPieces)
{
    for (const size_t count : {size_t(1), size_t(2), size_t(3), size_t(3 << 20) - 1, size_t(3 << 20),
                               size_t(3 << 20) + 1, size_t(3 << 20) + 5, size_t(6 << 20) + 2}) {
        std::vector<unsigned char> bytes(count);
        for (size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
        std::vector<unsigned char> expected((count + 2) / 3 * 4 + 1);
        const int length = EVP_EncodeBlock(expected.data(), bytes.data(), static_cast<int>(count));
        const std::string text = Base64::Encode(bytes.data(), count);
        ASSERT_EQ(text.size(), static_cast<size_t>(length)) << count;
        EXPECT_TRUE(text == std::string(reinterpret_cast<const char*>(expected.data()), size_t(length)))
            << count;
    }
}
