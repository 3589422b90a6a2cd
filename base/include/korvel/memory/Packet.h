#pragma once

#include "korvel/infra/Function.h"

#include <cstddef>

namespace Korvel::Memory {

class PacketInternal;

// The reference-counted byte buffer of the libraries. Copies share the bytes;
// the last copy to go, on whatever thread, frees them. One handle is not
// shared between threads without the owner's lock, but copies of one packet
// may be made and dropped on several threads at once.
//
// Every accessor of an empty handle returns 0, null or false.
class CPacket
{
public:
    // Gives a caller's buffer back: (buffer, size).
    using FreeFunction = Infra::TFunction2<void, void*, size_t>;
    // Gives an attached buffer back: (user pointer, capacity).
    using ReleaseFunction = Infra::TFunction2<void, void*, size_t>;

    CPacket();
    // A packet whose size is size (the bytes count as used: a writer that
    // appends calls resize(0) first) with an extension area of extSize bytes
    // (at most 255; a larger one is refused). Empty when memory is short.
    explicit CPacket(size_t size, size_t extSize = 0);
    // size bytes of the parent's buffer from offset, sharing them and keeping
    // the parent alive. Empty when the range does not lie inside the parent.
    CPacket(const CPacket& parent, size_t offset, size_t size, size_t extSize = 0);
    // Wraps a caller's buffer; freeFunction gets it back at the end.
    CPacket(void* buffer, size_t size, const FreeFunction& freeFunction);
    // No buffer yet: putBuffer attaches the caller's bytes instead of copying
    // them, and release gets (user, capacity) back at the end.
    CPacket(size_t capacity, const ReleaseFunction& release, void* user, size_t extSize);
    // Adopts one reference of body (null gives an empty handle).
    explicit CPacket(PacketInternal* body);

    CPacket(const CPacket& other);
    CPacket(CPacket&& other) noexcept;
    CPacket& operator=(const CPacket& other);
    CPacket& operator=(CPacket&& other) noexcept;
    virtual ~CPacket();

    size_t size() const;
    unsigned char* getBuffer() const;
    // Appends up to length bytes after the used ones, clipped to the
    // capacity; returns the count taken.
    size_t putBuffer(const void* data, size_t length) const;
    // Sets the used size; false (nothing changed) above the capacity.
    bool resize(size_t size) const;
    size_t capacity() const;
    void* extraData() const;
    size_t extraSize() const;

    void reset();
    bool valid() const;
    PacketInternal* body() const { return m_body; }

private:
    PacketInternal* m_body;
};

} // namespace Korvel::Memory
