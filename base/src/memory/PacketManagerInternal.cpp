#include "korvel/memory/PacketManagerInternal.h"

#include "korvel/infra/Assert.h"
#include "korvel/infra/HighestBitIndex.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Korvel::Memory {

using Infra::highestBitIndex;

namespace {

void* systemMalloc(size_t size)
{
    return std::malloc(size);
}

void systemFree(void* pointer)
{
    std::free(pointer);
}

void* systemMemcpy(void* destination, const void* source, size_t length)
{
    return std::memcpy(destination, source, length);
}

// The configuration exists before the manager does and is fixed once the
// manager is built.
struct Configuration
{
    Infra::CMutex mutex;
    CPacketManager::Policy policy = CPacketManager::policySystem;
    CPacketManager::MemoryOperator memop = CPacketManager::defaultMemoryOperator();
    CPacketManager::PoolParameter param;
    bool configurable = true;
};

Configuration& configuration()
{
    static Configuration* const config = new Configuration;
    return *config;
}

void checkPoolParameter(const CPacketManager::PoolParameter* param)
{
    KORVEL_ASSERT(param->chunkSize >= 1024 && param->chunkSize > 0 &&
                  param->totalSize % param->chunkSize == 0);
    KORVEL_ASSERT(param->alignSize >= 4);
    // Page ids are found by shifting, which only a power of two allows.
    KORVEL_ASSERT_MSG((param->chunkSize & (param->chunkSize - 1)) == 0,
                      "the page size must be a power of two");
    KORVEL_ASSERT_MSG(param->totalSize >= param->chunkSize &&
                          param->totalSize / param->chunkSize <= (1u << 30),
                      "the pool must hold between 1 and 2^30 pages");
}

void checkMemoryOperator(const CPacketManager::MemoryOperator* memop)
{
    KORVEL_ASSERT(!memop->malloc.empty() && !memop->free.empty() && !memop->memcpy.empty());
}

} // namespace

CPacketManager::MemoryOperator CPacketManager::defaultMemoryOperator()
{
    MemoryOperator memop;
    memop.malloc = Infra::TFunction1<void*, size_t>(&systemMalloc);
    memop.free = Infra::TFunction1<void, void*>(&systemFree);
    memop.memcpy = Infra::TFunction3<void*, void*, const void*, size_t>(&systemMemcpy);
    return memop;
}

PacketManagerInternal* PacketManagerInternal::instance()
{
    // Never destroyed: packets held by threads that outlive the exit handlers
    // still give their memory back to it.
    static PacketManagerInternal* const manager = [] {
        Configuration& config = configuration();
        Infra::CMutexGuard guard(config.mutex);
        config.configurable = false;
        return new PacketManagerInternal(config.policy, config.memop, config.param);
    }();
    return manager;
}

void PacketManagerInternal::config(Policy policy, const MemoryOperator* memop, const PoolParameter* param)
{
    Configuration& config = configuration();
    Infra::CMutexGuard guard(config.mutex);
    if (!config.configurable) {
        Infra::printWarn("[%s:%d] tid:%d, PacketManagerInternal::config() failured: Packet Manager has been "
                         "configured!\n",
                         __FILE_NAME__, __LINE__, Infra::currentThreadId());
        return;
    }
    if (policy != 0) {
        config.policy = policy;
    }
    if (param != nullptr) {
        checkPoolParameter(param);
        config.param = *param;
    }
    if (memop != nullptr) {
        checkMemoryOperator(memop);
        config.memop = *memop;
    }
}

PacketManagerInternal::PacketManagerInternal(Policy policy, const MemoryOperator& memop,
                                             const PoolParameter& param)
    : m_policy(policy), m_memop(memop), m_param(param)
{
    checkMemoryOperator(&m_memop);
    const size_t align = m_param.alignSize > (size_t(1) << 30) ? (size_t(1) << 30) : m_param.alignSize;
    m_alignment = size_t(1) << highestBitIndex(static_cast<uint32_t>(align < 1 ? 1 : align));
    switch (m_policy) {
    case CPacketManager::policySystem:
        Infra::printInfo("CPacketManager: System Policy\n");
        break;
    case CPacketManager::policyPool:
    case CPacketManager::policyPooledBuffers:
        checkPoolParameter(&m_param);
        buildPool();
        break;
    default:
        break;
    }
}

PacketManagerInternal::~PacketManagerInternal()
{
    if (m_pOriginBuffer != nullptr) {
        m_memop.free(m_pOriginBuffer);
    }
}

void PacketManagerInternal::buildPool()
{
    m_pageCount = static_cast<int>(m_param.totalSize / m_param.chunkSize);
    m_pageShift = highestBitIndex(static_cast<uint32_t>(m_param.chunkSize));
    m_pageMask = m_param.chunkSize - 1;
    m_orderCount = highestBitIndex(static_cast<uint32_t>(m_pageCount)) + 1;

    m_pOriginBuffer = m_memop.malloc((static_cast<size_t>(m_pageCount) + 1) * m_param.chunkSize);
    KORVEL_ASSERT(NULL != m_pOriginBuffer);
    const uintptr_t origin = reinterpret_cast<uintptr_t>(m_pOriginBuffer);
    m_base = reinterpret_cast<unsigned char*>((origin + m_pageMask) & ~static_cast<uintptr_t>(m_pageMask));

    m_pages.resize(static_cast<size_t>(m_pageCount));
    for (int i = 0; i < m_pageCount; ++i) {
        m_pages[i] = PageNode{i, 0, nullptr, nullptr};
    }
    m_lists.resize(static_cast<size_t>(m_orderCount));
    for (int k = 0; k < m_orderCount; ++k) {
        PageNode& head = m_lists[k];
        head = PageNode{-1, k + 1, &head, &head};
    }
    // Carved from the lowest address, largest blocks first, so that every
    // block of order k starts on a multiple of 2^k pages.
    int next = 0;
    for (int k = m_orderCount - 1; k >= 0; --k) {
        while (m_pageCount - next >= (1 << k)) {
            m_pages[next].tag = k + 1;
            pushBack(k, &m_pages[next]);
            next += 1 << k;
        }
    }
    Infra::printInfo("CPacketManager: malloc total(%zu) pagesize(%zu)blockCount (%d) ManagermentSize(%zu)\n",
                     m_param.totalSize, m_param.chunkSize, m_pageCount,
                     static_cast<size_t>(m_pageCount + m_orderCount) * sizeof(PageNode));
    Infra::printInfo("                AddrRange(%p-%p)\n", static_cast<void*>(m_base),
                     static_cast<void*>(m_base + m_param.totalSize));
}

unsigned char* PacketManagerInternal::addressOf(int index) const
{
    return m_base + (static_cast<size_t>(index) << m_pageShift);
}

void PacketManagerInternal::pushFront(int order, PageNode* node)
{
    PageNode& head = m_lists[order];
    node->prev = &head;
    node->next = head.next;
    head.next->prev = node;
    head.next = node;
}

void PacketManagerInternal::pushBack(int order, PageNode* node)
{
    PageNode& head = m_lists[order];
    node->next = &head;
    node->prev = head.prev;
    head.prev->next = node;
    head.prev = node;
}

void PacketManagerInternal::unlink(PageNode* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
}

void* PacketManagerInternal::allocate(size_t* size)
{
    switch (m_policy) {
    case CPacketManager::policySystem:
        return m_memop.malloc(*size);
    case CPacketManager::policyPool:
    case CPacketManager::policyPooledBuffers:
        return poolAllocate(size);
    default:
        return nullptr;
    }
}

void PacketManagerInternal::free(void* pointer)
{
    switch (m_policy) {
    case CPacketManager::policySystem:
        m_memop.free(pointer);
        break;
    case CPacketManager::policyPool:
    case CPacketManager::policyPooledBuffers:
        Pool_Free(pointer);
        break;
    default:
        break;
    }
}

void* PacketManagerInternal::copy(void* destination, const void* source, size_t length)
{
    switch (m_policy) {
    case CPacketManager::policyPool:
    case CPacketManager::policyPooledBuffers:
        return poolCopy(destination, source, length);
    default:
        return m_memop.memcpy(destination, source, length);
    }
}

bool PacketManagerInternal::alignUp(size_t length, size_t& result) const
{
    size_t sum;
    if (__builtin_add_overflow(length, m_alignment - 1, &sum)) {
        return false;
    }
    result = sum & ~(m_alignment - 1);
    return true;
}

size_t PacketManagerInternal::bufferSize() const
{
    return m_policy == CPacketManager::policyPool || m_policy == CPacketManager::policyPooledBuffers
               ? m_param.totalSize
               : 0;
}

size_t PacketManagerInternal::freeSize()
{
    if (m_policy != CPacketManager::policyPool && m_policy != CPacketManager::policyPooledBuffers) {
        return 0;
    }
    size_t total = 0;
    Infra::CMutexGuard guard(m_mutex);
    for (int k = 0; k < m_orderCount; ++k) {
        for (PageNode* n = m_lists[k].next; n != &m_lists[k]; n = n->next) {
            total += (size_t(1) << k) * m_param.chunkSize;
        }
    }
    return total;
}

std::vector<size_t> PacketManagerInternal::freeBlockCounts()
{
    Infra::CMutexGuard guard(m_mutex);
    std::vector<size_t> counts(static_cast<size_t>(m_orderCount), 0);
    for (int k = 0; k < m_orderCount; ++k) {
        for (PageNode* n = m_lists[k].next; n != &m_lists[k]; n = n->next) {
            ++counts[k];
        }
    }
    return counts;
}

void PacketManagerInternal::dump()
{
    switch (m_policy) {
    case CPacketManager::policySystem:
    case CPacketManager::policyPooledBuffers:
        Infra::printInfo("CPacketManager dump: SYS Policy\n");
        return;
    case CPacketManager::policyPool:
        break;
    default:
        return;
    }
    Infra::CMutexGuard guard(m_mutex);
    Infra::printInfo("CPacketManager: dump FreeList\n");
    for (int k = 0; k < m_orderCount; ++k) {
        PageNode& head = m_lists[k];
        Infra::printInfo("BufferList id:%d, order(%d) head(%p), headpre(%p)next(%p)\n", k, k,
                         static_cast<void*>(&head), static_cast<void*>(head.prev),
                         static_cast<void*>(head.next));
        int id = 0;
        for (PageNode* n = head.next; n != &head; n = n->next, ++id) {
            Infra::printInfo("bufflist(%d)id: %d, realIdx(%d)self(%p)order(%d) pre(%p), next(%p)\n", k, id,
                             n->index, static_cast<void*>(addressOf(n->index)), n->tag - 1,
                             static_cast<void*>(n->prev), static_cast<void*>(n->next));
        }
    }
}

void* PacketManagerInternal::poolAllocate(size_t* size)
{
    // The smallest order whose blocks hold the request; requests beyond the
    // whole pool cannot be served (and must not reach the 32-bit order formula).
    int order = 0;
    if (*size > m_param.totalSize) {
        order = m_orderCount;
    } else if (*size > 0) {
        order = highestBitIndex(static_cast<uint32_t>((*size - 1) >> (m_pageShift - 1)));
    }
    {
        Infra::CMutexGuard guard(m_mutex);
        int i = order;
        while (i < m_orderCount && m_lists[i].next == &m_lists[i]) {
            ++i;
        }
        if (i < m_orderCount) {
            PageNode* block = m_lists[i].next;
            unlink(block);
            block->tag = 0;
            // Keep the upper half, give the lower half back, down to the order.
            while (i > order) {
                --i;
                PageNode* lower = block;
                lower->tag = i + 1;
                pushFront(i, lower);
                block = &m_pages[static_cast<size_t>(lower->index + (1 << i))];
            }
            block->tag = ~order;
            *size = m_param.chunkSize << order;
            return addressOf(block->index);
        }
    }
    Infra::printInfo("CPacket No Free Space\n");
    return nullptr;
}

void PacketManagerInternal::Pool_Free(void* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    const auto* p = static_cast<unsigned char*>(pointer);
    const ptrdiff_t offset = p - m_base;
    const ptrdiff_t id = offset >> m_pageShift;
    KORVEL_ASSERT(id >= 0);
    Infra::CMutexGuard guard(m_mutex);
    // Anything but the head of an allocated block would corrupt the lists.
    KORVEL_ASSERT_MSG(id < m_pageCount && (static_cast<size_t>(offset) & m_pageMask) == 0 &&
                          m_pages[static_cast<size_t>(id)].tag < 0,
                      "Pool_Free(): not an allocated block of this pool");
    int index = static_cast<int>(id);
    int k = ~m_pages[static_cast<size_t>(index)].tag;
    m_pages[static_cast<size_t>(index)].tag = 0;
    while (k + 1 < m_orderCount) {
        const int buddy = index ^ (1 << k);
        if (buddy >= m_pageCount || m_pages[static_cast<size_t>(buddy)].tag != k + 1) {
            break;
        }
        unlink(&m_pages[static_cast<size_t>(buddy)]);
        m_pages[static_cast<size_t>(buddy)].tag = 0;
        index &= ~(1 << k);
        ++k;
    }
    m_pages[static_cast<size_t>(index)].tag = k + 1;
    pushFront(k, &m_pages[static_cast<size_t>(index)]);
}

void* PacketManagerInternal::poolCopy(void* destination, const void* source, size_t length)
{
    const auto inPool = [this](const void* pointer) {
        const auto* p = static_cast<const unsigned char*>(pointer);
        return p >= m_base && p < m_base + m_param.totalSize;
    };
    if (inPool(destination) && inPool(source)) {
        return m_memop.memcpy(destination, source, length);
    }
    return std::memcpy(destination, source, length);
}

} // namespace Korvel::Memory
