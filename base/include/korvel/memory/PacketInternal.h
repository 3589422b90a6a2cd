#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvel::Memory {

class PacketManagerInternal;

// The reference-counted body behind a CPacket: its bytes, their size and
// capacity, and a small extension area kept beside them.
class PacketInternal
{
public:
    // Frees the body and whatever it owns.
    virtual void destroy() = 0;
    virtual void addRef() = 0;
    // Drops one reference; destroys the body at zero. Returns the count left.
    virtual int release() = 0;
    virtual size_t putBuffer(const void* data, size_t length) = 0;
    virtual unsigned char* getBuffer() = 0;
    virtual size_t size() = 0;
    virtual bool resize(size_t size) = 0;
    virtual size_t capacity() = 0;
    virtual void* extraData() = 0;
    virtual uint8_t extraSize() = 0;

    // A body of size used bytes with an extension area of extSize (at most
    // 255) bytes, in one block from the manager; null when refused or short
    // of memory. A null manager stands for the process-wide one.
    static PacketInternal* create(size_t size, size_t extSize, PacketManagerInternal* manager = nullptr);

    static constexpr size_t maxExtSize = 255;

protected:
    PacketInternal() = default;
    ~PacketInternal() = default;
};

} // namespace Korvel::Memory
