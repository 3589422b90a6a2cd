#pragma once

#include "korvel/infra/Function.h"

#include <cstddef>

namespace Korvel::Memory {

class PacketManagerInternal;

// Where packet memory comes from: the C runtime heap (System), or a pool of
// power-of-two page blocks. Configured once, before the first packet.
class CPacketManager
{
public:
    enum Policy
    {
        policySystem = 1,        // the C runtime heap
        policyPool = 2,          // the whole block from the pool
        policyPooledBuffers = 3, // the data from the pool, the rest from the heap
        policyNone = 4,          // no packet can be created
    };

    struct MemoryOperator
    {
        Infra::TFunction1<void*, size_t> malloc;
        Infra::TFunction1<void, void*> free;
        Infra::TFunction3<void*, void*, const void*, size_t> memcpy;
    };

    struct PoolParameter
    {
        size_t totalSize = 2097152; // pool bytes
        size_t chunkSize = 1024;    // page size, a power of two of at least 1024
        size_t alignSize = 4;       // at least 4; rounded down to a power of two
    };

    // The C runtime's malloc, free and memcpy.
    static MemoryOperator defaultMemoryOperator();

    static CPacketManager* instance();

    void* malloc(size_t size);
    void free(void* pointer);
    void* memcpy(void* destination, const void* source, size_t length);
    // totalSize under the pool policies, else 0.
    size_t bufferSize();
    // Bytes in free pool blocks under the pool policies, else 0.
    size_t freeSize();
    void dump();
    void* poolMemory();

private:
    CPacketManager();
    PacketManagerInternal* m_internal;
};

} // namespace Korvel::Memory
