#include "korvel/infra/HighestBitIndex.h"
#include "korvel/memory/Packet.h"
#include "korvel/memory/PacketInternal.h"
#include "korvel/memory/PacketManager.h"
#include "korvel/memory/PacketManagerInternal.h"

#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

using Korvel::Memory::CPacket;
using Korvel::Memory::CPacketManager;
using Korvel::Memory::PacketInternal;
using Korvel::Memory::PacketManagerInternal;
using Korvel::Testing::PrintCapture;

namespace {

// Counts how often a caller's buffer or attached bytes were given back.
struct GiveBack
{
    std::atomic<int> calls{0};
    void* lastPointer = nullptr;
    size_t lastSize = 0;
    void onGiveBack(void* pointer, size_t size)
    {
        lastPointer = pointer;
        lastSize = size;
        ++calls;
    }
    CPacket::FreeFunction function() { return CPacket::FreeFunction(&GiveBack::onGiveBack, this); }
};

// The references a body holds, read without changing them.
int referencesOf(const CPacket& packet)
{
    packet.body()->addRef();
    return packet.body()->release();
}

PacketManagerInternal::PoolParameter poolOf(size_t totalSize, size_t chunkSize = 1024, size_t alignSize = 4)
{
    PacketManagerInternal::PoolParameter param;
    param.totalSize = totalSize;
    param.chunkSize = chunkSize;
    param.alignSize = alignSize;
    return param;
}

} // namespace

TEST(HighestBitIndex, IsTheLogarithmRoundedDown)
{
    const std::pair<uint32_t, int> table[] = {
        {0, 0},           {1, 0},     {2, 1},     {3, 1},      {4, 2},
        {1023, 9},        {1024, 10}, {2048, 11}, {65536, 16}, {0x80000000u, 31},
        {0xFFFFFFFFu, 31}};
    for (const auto& [value, index] : table) {
        EXPECT_EQ(Korvel::Infra::highestBitIndex(value), index) << value;
    }
}

TEST(Packet, SizeCapacityAndAppendFollowTheRules)
{
    struct Case
    {
        size_t size;
        size_t capacity;
    };
    for (const Case c :
         {Case{100, 100}, Case{0, 0}, Case{1, 4}, Case{5, 8}, Case{1500, 1500}, Case{1501, 1504}}) {
        CPacket p(c.size, 0);
        ASSERT_TRUE(p.valid());
        EXPECT_EQ(p.size(), c.size);
        EXPECT_EQ(p.capacity(), c.capacity) << c.size;
        EXPECT_EQ(p.extraData(), nullptr);
        EXPECT_EQ(p.extraSize(), 0u);
        EXPECT_TRUE(p.resize(p.capacity()));
        EXPECT_EQ(p.size(), p.capacity());
        EXPECT_FALSE(p.resize(p.capacity() + 1));
        EXPECT_EQ(p.size(), p.capacity()); // kept
    }

    CPacket p(100, 0);
    std::vector<unsigned char> bytes(150);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    ASSERT_TRUE(p.resize(0));
    EXPECT_EQ(p.putBuffer(bytes.data(), 150), 100u);
    EXPECT_EQ(p.putBuffer(bytes.data(), 1), 0u);
    EXPECT_EQ(p.size(), 100u);
    EXPECT_EQ(std::memcmp(p.getBuffer(), bytes.data(), 100), 0);
    ASSERT_TRUE(p.resize(40));
    EXPECT_EQ(p.putBuffer(bytes.data() + 7, 5), 5u);
    EXPECT_EQ(p.getBuffer()[40], 7);
    EXPECT_EQ(p.putBuffer(nullptr, 5), 0u);
}

TEST(Packet, EmptyHandlesAnswerNothing)
{
    CPacket empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_EQ(empty.getBuffer(), nullptr);
    EXPECT_EQ(empty.putBuffer("x", 1), 0u);
    EXPECT_FALSE(empty.resize(0));
    EXPECT_EQ(empty.extraData(), nullptr);
    EXPECT_EQ(empty.extraSize(), 0u);
    CPacket copy(empty);
    copy = empty;
    EXPECT_FALSE(copy.valid());
}

// The body shares the block with data of any length: it must sit on its own
// alignment (x86_64 needs 8 for its pointers and sizes), and the extension
// area must lie between the data and the body without overlapping either.
TEST(Packet, BodyIsAlignedAndExtensionAreaIsSeparate)
{
    for (size_t size = 0; size <= 64; ++size) {
        for (size_t ext : {0u, 1u, 3u, 4u, 7u, 9u, 255u}) {
            CPacket p(size, ext);
            ASSERT_TRUE(p.valid());
            const auto body = reinterpret_cast<uintptr_t>(p.body());
            EXPECT_EQ(body % 8, 0u) << size << "/" << ext;
            EXPECT_EQ(p.extraSize(), ext);
            if (ext == 0) {
                EXPECT_EQ(p.extraData(), nullptr);
                continue;
            }
            auto* extra = static_cast<unsigned char*>(p.extraData());
            ASSERT_NE(extra, nullptr);
            EXPECT_GE(extra, p.getBuffer() + p.capacity());
            EXPECT_LE(reinterpret_cast<uintptr_t>(extra + ext), body);
            std::memset(p.getBuffer(), 0xAA, p.capacity());
            std::memset(extra, 0x55, ext);
            if (p.capacity() > 0) {
                EXPECT_EQ(p.getBuffer()[p.capacity() - 1], 0xAA);
            }
            EXPECT_EQ(p.size(), size); // the body survived both writes
        }
    }
}

TEST(Packet, ExtensionAndSizesThatDoNotFitAreRefused)
{
    PrintCapture log;
    EXPECT_TRUE(CPacket(10, 255).valid());
    EXPECT_FALSE(CPacket(10, 256).valid());
    EXPECT_FALSE(CPacket(10, 100000).valid());
    EXPECT_TRUE(log.contains("extension size(256) over 255, refused"));
    // Rounding these up would wrap to a tiny block.
    EXPECT_FALSE(CPacket(SIZE_MAX, 0).valid());
    EXPECT_FALSE(CPacket(SIZE_MAX - 3, 8).valid());
    EXPECT_FALSE(CPacket(SIZE_MAX - 200, 0).valid());
}

TEST(Packet, CopiesShareTheBodyAndTheLastOneFreesIt)
{
    GiveBack giveBack;
    char storage[32] = "caller's bytes";
    {
        CPacket first(storage, sizeof(storage), giveBack.function());
        ASSERT_TRUE(first.valid());
        EXPECT_EQ(first.getBuffer(), reinterpret_cast<unsigned char*>(storage));
        EXPECT_EQ(first.capacity(), sizeof(storage));
        EXPECT_EQ(referencesOf(first), 1);
        {
            CPacket second(first);
            CPacket third;
            third = second;
            EXPECT_EQ(referencesOf(first), 3);
            third = third;                         // self
            third = first;                         // the same body
            third = static_cast<CPacket&&>(third); // self move
            EXPECT_EQ(referencesOf(first), 3);
            CPacket moved(static_cast<CPacket&&>(second));
            EXPECT_FALSE(second.valid());
            EXPECT_EQ(referencesOf(first), 3);
        }
        EXPECT_EQ(referencesOf(first), 1);
        EXPECT_EQ(giveBack.calls.load(), 0);
        CPacket other(8, 0);
        other = first;
        first.reset();
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(giveBack.calls.load(), 0);
    }
    EXPECT_EQ(giveBack.calls.load(), 1);
    EXPECT_EQ(giveBack.lastPointer, storage);
    EXPECT_EQ(giveBack.lastSize, sizeof(storage));
}

// Copies made and dropped on many threads at once: exactly one give-back, and
// (under the sanitizers) no double free or lost write.
TEST(Packet, SharingAcrossThreadsFreesExactlyOnce)
{
    for (int round = 0; round < 20; ++round) {
        GiveBack giveBack;
        std::vector<unsigned char> storage(64);
        CPacket user(storage.data(), storage.size(), giveBack.function());
        CPacket own(256, 16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([user, own, t]() mutable {
                for (int i = 0; i < 200; ++i) {
                    CPacket a(user);
                    CPacket b = own;
                    CPacket slice(b, static_cast<size_t>(t), 8);
                    a = slice;
                    b.reset();
                }
                user.reset();
                own.reset();
            });
        }
        user.reset();
        own.reset();
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(giveBack.calls.load(), 1);
    }
}

TEST(Packet, SlicesShareBytesAndKeepTheParentAlive)
{
    PrintCapture log;
    CPacket parent(16, 0);
    for (int i = 0; i < 16; ++i) {
        parent.getBuffer()[i] = static_cast<unsigned char>(i);
    }
    struct Bounds
    {
        size_t offset;
        size_t size;
        bool ok;
    };
    const Bounds table[] = {{0, 16, true},  {15, 1, true},  {4, 0, true},         {16, 0, false},
                            {10, 7, false}, {17, 1, false}, {1, SIZE_MAX, false}, {SIZE_MAX, 2, false}};
    for (const Bounds& b : table) {
        EXPECT_EQ(CPacket(parent, b.offset, b.size).valid(), b.ok) << b.offset << "+" << b.size;
    }
    EXPECT_TRUE(log.contains("offset or size is invalid!! huge_size(16), offset(16), size(0)"));
    EXPECT_FALSE(CPacket(CPacket(), 0, 0).valid());

    CPacket slice(parent, 4, 8, 12);
    ASSERT_TRUE(slice.valid());
    EXPECT_EQ(slice.size(), 8u);
    EXPECT_EQ(slice.capacity(), 8u);
    EXPECT_EQ(slice.getBuffer()[0], 4);
    EXPECT_EQ(slice.extraSize(), 12u);
    std::memset(slice.extraData(), 1, 12);
    slice.getBuffer()[0] = 99;
    EXPECT_EQ(parent.getBuffer()[4], 99);
    parent.reset();
    EXPECT_EQ(slice.getBuffer()[7], 11); // the parent's bytes still live
    ASSERT_TRUE(slice.resize(0));
    EXPECT_EQ(slice.putBuffer("abcdefghij", 10), 8u);
}

TEST(Packet, AttachedBytesAreReleasedOnlyWhenAttached)
{
    GiveBack released;
    int user = 7;
    {
        CPacket p(64, CPacket::ReleaseFunction(&GiveBack::onGiveBack, &released), &user, 4);
        ASSERT_TRUE(p.valid());
        EXPECT_EQ(p.size(), 64u);
        EXPECT_EQ(p.capacity(), 64u);
        EXPECT_EQ(p.getBuffer(), nullptr);
        ASSERT_NE(p.extraData(), nullptr);
        std::memset(p.extraData(), 0, 4);
    }
    EXPECT_EQ(released.calls.load(), 0);
    static const char bytes[] = "attached, not copied";
    {
        CPacket p(64, CPacket::ReleaseFunction(&GiveBack::onGiveBack, &released), &user, 0);
        EXPECT_EQ(p.putBuffer(bytes, sizeof(bytes)), sizeof(bytes));
        EXPECT_EQ(p.getBuffer(), reinterpret_cast<const unsigned char*>(bytes));
        EXPECT_EQ(p.size(), sizeof(bytes));
    }
    EXPECT_EQ(released.calls.load(), 1);
    EXPECT_EQ(released.lastPointer, &user);
    EXPECT_EQ(released.lastSize, 64u);
}

TEST(PacketManager, SystemPolicyIsTheDefaultAndConfigurationIsThenFixed)
{
    CPacket first(1, 0); // builds the process-wide manager
    CPacketManager* manager = CPacketManager::instance();
    EXPECT_EQ(PacketManagerInternal::instance()->policy(), CPacketManager::policySystem);
    EXPECT_EQ(manager->bufferSize(), 0u);
    EXPECT_EQ(manager->freeSize(), 0u);
    EXPECT_EQ(manager->poolMemory(), nullptr);
    void* memory = manager->malloc(32);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(manager->memcpy(memory, "0123", 4), memory);
    manager->free(memory);

    PrintCapture log(Korvel::Infra::printLevelInfo);
    PacketManagerInternal::PoolParameter param;
    PacketManagerInternal::config(CPacketManager::policyPool, nullptr, &param);
    EXPECT_TRUE(
        log.contains("PacketManagerInternal::config() failured: Packet Manager has been configured!\n"));
    EXPECT_EQ(PacketManagerInternal::instance()->policy(), CPacketManager::policySystem);
    manager->dump();
    EXPECT_TRUE(log.contains("CPacketManager dump: SYS Policy\n"));
}

class PacketPool : public ::testing::Test
{
protected:
    PacketManagerInternal pool{CPacketManager::policyPool, CPacketManager::defaultMemoryOperator(),
                               poolOf(2048 * 1024)};

    bool wholeAgain() { return pool.freeSize() == 2048u * 1024 && pool.freeBlockCounts().back() == 1; }
};

TEST_F(PacketPool, StartsAsOneBlockAndRoundsRequestsToPowersOfTwoPages)
{
    EXPECT_EQ(pool.bufferSize(), 2048u * 1024);
    EXPECT_EQ(pool.freeBlockCounts().size(), 12u); // orders 0..11
    ASSERT_TRUE(wholeAgain());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.poolMemory()) % 1024, 0u);

    const std::pair<size_t, size_t> table[] = {{0, 1024},    {1, 1024},    {1024, 1024},
                                               {1025, 2048}, {2048, 2048}, {2049, 4096},
                                               {1536, 2048}, {4097, 8192}, {2048 * 1024, 2048 * 1024}};
    for (const auto& [request, given] : table) {
        size_t size = request;
        void* block = pool.allocate(&size);
        ASSERT_NE(block, nullptr) << request;
        EXPECT_EQ(size, given) << request;
        pool.free(block);
        EXPECT_TRUE(wholeAgain()) << request;
    }

    PrintCapture log(Korvel::Infra::printLevelInfo);
    size_t tooBig = 2048 * 1024 + 1;
    EXPECT_EQ(pool.allocate(&tooBig), nullptr);
    size_t huge = SIZE_MAX;
    EXPECT_EQ(pool.allocate(&huge), nullptr);
    EXPECT_TRUE(log.contains("CPacket No Free Space\n"));
}

// Random allocations and frees checked against the set of handed-out ranges:
// no two blocks may overlap, each lies in the pool, and freeing everything
// merges the pool back into its single top block.
TEST_F(PacketPool, RandomAllocationsNeverOverlapAndMergeBackWhole)
{
    PrintCapture quiet(0);
    std::mt19937 rng(7);
    std::map<uintptr_t, size_t> live; // start -> length
    const auto base = reinterpret_cast<uintptr_t>(pool.poolMemory());
    for (int step = 0; step < 4000; ++step) {
        if (!live.empty() && (rng() % 3 == 0 || live.size() > 200)) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            pool.Pool_Free(reinterpret_cast<void*>(it->first));
            live.erase(it);
            continue;
        }
        size_t size = 1 + rng() % (rng() % 4 == 0 ? 70000 : 3000);
        void* block = pool.poolAllocate(&size);
        if (block == nullptr) {
            continue;
        }
        const auto start = reinterpret_cast<uintptr_t>(block);
        ASSERT_GE(start, base);
        ASSERT_LE(start + size, base + 2048 * 1024);
        ASSERT_EQ((start - base) % size, 0u); // blocks sit on their own size
        auto next = live.lower_bound(start);
        if (next != live.end()) {
            ASSERT_GE(next->first, start + size);
        }
        if (next != live.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second, start);
        }
        live[start] = size;
    }
    for (const auto& [start, length] : live) {
        pool.Pool_Free(reinterpret_cast<void*>(start));
    }
    EXPECT_TRUE(wholeAgain());
}

TEST_F(PacketPool, PacketsFromThePoolUseTheWholeBlockAndGiveItBack)
{
    {
        CPacket p(PacketInternal::create(100, 8, &pool));
        ASSERT_TRUE(p.valid());
        EXPECT_EQ(p.size(), 100u);
        EXPECT_GT(p.capacity(), 700u); // the page less the extension area and the body
        EXPECT_LT(p.capacity(), 1024u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.body()) % 8, 0u);
        EXPECT_LE(static_cast<unsigned char*>(p.extraData()) + 8, reinterpret_cast<unsigned char*>(p.body()));
        std::memset(p.getBuffer(), 1, p.capacity());
        std::memset(p.extraData(), 2, 8);
        EXPECT_EQ(p.size(), 100u);
        CPacket copy(p);
        EXPECT_LT(pool.freeSize(), 2048u * 1024);
        ASSERT_TRUE(p.resize(0));
        EXPECT_EQ(p.putBuffer("pooled", 6), 6u);
        EXPECT_EQ(std::memcmp(copy.getBuffer(), "pooled", 6), 0);
    }
    EXPECT_TRUE(wholeAgain());

    PrintCapture log(Korvel::Infra::printLevelInfo);
    EXPECT_EQ(PacketInternal::create(3 * 1024 * 1024, 0, &pool), nullptr);
    EXPECT_TRUE(log.contains("PacketInternal::create(): NO enough, need size(3145728) ext(0)\n"));
    pool.dump();
    EXPECT_TRUE(log.contains("CPacketManager: dump FreeList\n"));
    EXPECT_TRUE(log.contains("BufferList id:11, order(11)"));
    EXPECT_TRUE(log.contains("order(11) pre("));
}

TEST(PacketManager, PooledBuffersAndNoneTakeTheirOwnPaths)
{
    PacketManagerInternal buffers(CPacketManager::policyPooledBuffers,
                                  CPacketManager::defaultMemoryOperator(), poolOf(64 * 1024));
    {
        CPacket p(PacketInternal::create(1500, 20, &buffers));
        ASSERT_TRUE(p.valid());
        EXPECT_EQ(p.capacity(), 2048u);
        EXPECT_EQ(p.extraSize(), 20u);
        std::memset(p.getBuffer(), 3, p.capacity());
        std::memset(p.extraData(), 4, 20);
        EXPECT_EQ(buffers.freeSize(), 62u * 1024);
        CPacket empty(PacketInternal::create(0, 0, &buffers));
        EXPECT_TRUE(empty.valid());
        EXPECT_EQ(empty.capacity(), 0u);
    }
    EXPECT_EQ(buffers.freeSize(), 64u * 1024);

    PacketManagerInternal none(CPacketManager::policyNone, CPacketManager::defaultMemoryOperator(),
                               poolOf(64 * 1024));
    EXPECT_EQ(PacketInternal::create(10, 0, &none), nullptr);
    EXPECT_EQ(none.bufferSize(), 0u);
}

TEST(PacketManagerDeathTest, PoolSizesAreChecked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto memop = CPacketManager::defaultMemoryOperator();
    EXPECT_DEATH(PacketManagerInternal(CPacketManager::policyPool, memop, poolOf(1536 * 8, 1536)),
                 "power of two");
    EXPECT_DEATH(PacketManagerInternal(CPacketManager::policyPool, memop, poolOf(512 * 8, 512)),
                 "param->chunkSize >= 1024");
    EXPECT_DEATH(PacketManagerInternal(CPacketManager::policyPool, memop, poolOf(1024 * 8 + 1)),
                 "param->totalSize % param->chunkSize == 0");
    EXPECT_DEATH(PacketManagerInternal(CPacketManager::policyPool, memop, poolOf(1024 * 8, 1024, 2)),
                 "param->alignSize >= 4");
    CPacketManager::MemoryOperator broken = memop;
    broken.free = Korvel::Infra::TFunction1<void, void*>();
    EXPECT_DEATH(PacketManagerInternal(CPacketManager::policySystem, broken, poolOf(1024)),
                 "!memop->malloc.empty\\(\\) && !memop->free.empty\\(\\) && !memop->memcpy.empty\\(\\)");
}

TEST(PacketManagerDeathTest, FreeingWhatThePoolDidNotHandOutEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PacketManagerInternal pool(CPacketManager::policyPool, CPacketManager::defaultMemoryOperator(),
                               poolOf(8192));
    size_t size = 1024;
    auto* block = static_cast<unsigned char*>(pool.poolAllocate(&size));
    ASSERT_NE(block, nullptr);
    EXPECT_DEATH(pool.Pool_Free(block + 8), "not an allocated block");
    EXPECT_DEATH(pool.Pool_Free(block - 1024 * 1024), "id >= 0|not an allocated block");
    pool.Pool_Free(block);
    EXPECT_DEATH(pool.Pool_Free(block), "not an allocated block"); // twice
}
