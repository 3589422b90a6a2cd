#pragma once

#include "korvel/infra/Mutex.h"
#include "korvel/memory/PacketManager.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korvel::Memory {

// The packet memory manager: the active policy's allocate, free and copy, and
// under the pool policies a buddy allocator over power-of-two page blocks.
class PacketManagerInternal
{
public:
    using Policy = CPacketManager::Policy;
    using MemoryOperator = CPacketManager::MemoryOperator;
    using PoolParameter = CPacketManager::PoolParameter;

    // The process-wide manager, built from the configuration on first use;
    // from then on the configuration is fixed.
    static PacketManagerInternal* instance();
    // One-time configuration before the manager exists. A zero policy and
    // null pointers keep what is configured. Invalid pool sizes end the process.
    static void config(Policy policy, const MemoryOperator* memop, const PoolParameter* param);

    // A manager of its own (the pool tests build one per case).
    PacketManagerInternal(Policy policy, const MemoryOperator& memop, const PoolParameter& param);
    ~PacketManagerInternal();

    PacketManagerInternal(const PacketManagerInternal&) = delete;
    PacketManagerInternal& operator=(const PacketManagerInternal&) = delete;

    // The active policy's operations; allocate may raise *size to the length given.
    void* allocate(size_t* size);
    void free(void* pointer);
    void* copy(void* destination, const void* source, size_t length);

    // Rounded up to the alignment; false when that overflows.
    bool alignUp(size_t length, size_t& result) const;
    size_t alignment() const { return m_alignment; }
    Policy policy() const { return m_policy; }

    size_t bufferSize() const;
    size_t freeSize();
    void dump();
    void* poolMemory() const { return m_base; }

    void* poolAllocate(size_t* size);
    void Pool_Free(void* pointer);
    void* poolCopy(void* destination, const void* source, size_t length);

    // Free blocks per order (for tests and the dump).
    std::vector<size_t> freeBlockCounts();

private:
    struct PageNode
    {
        int index;
        int tag; // 0 inside a block; k + 1 free head of order k; ~k allocated head
        PageNode* prev;
        PageNode* next;
    };

    void buildPool();
    void pushFront(int order, PageNode* node);
    void pushBack(int order, PageNode* node);
    static void unlink(PageNode* node);
    unsigned char* addressOf(int index) const;

    Policy m_policy;
    MemoryOperator m_memop;
    PoolParameter m_param;
    void* m_pOriginBuffer = nullptr;
    unsigned char* m_base = nullptr;
    std::vector<PageNode> m_pages;
    std::vector<PageNode> m_lists; // one sentinel per order
    size_t m_pageMask = 0;
    int m_pageShift = 0;
    int m_pageCount = 0;
    int m_orderCount = 0;
    Infra::CMutex m_mutex;
    size_t m_alignment = 4;
};

} // namespace Korvel::Memory
