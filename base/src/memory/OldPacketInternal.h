#pragma once

#include "korvel/memory/Packet.h"
#include "korvel/memory/PacketInternal.h"

#include <atomic>
#include <cstdint>

namespace Korvel::Memory {

// The one packet body: an own block (data, extension area and this body in
// one allocation), a slice of another packet, or a caller's buffer.
class OldPacketInternal final : public PacketInternal
{
public:
    enum Kind : uint8_t
    {
        kindOwn = 0,
        kindSlice = 1,
        kindUser = 2,
    };

    void destroy() override;
    void addRef() override;
    int release() override;
    size_t putBuffer(const void* data, size_t length) override;
    unsigned char* getBuffer() override { return m_buffer; }
    size_t size() override { return m_size; }
    bool resize(size_t size) override;
    size_t capacity() override { return m_capacity; }
    void* extraData() override { return m_extraSize != 0 ? m_extra : nullptr; }
    uint8_t extraSize() override { return m_extraSize; }

    static PacketInternal* createOwn(size_t size, size_t extSize, PacketManagerInternal* manager);
    static PacketInternal* createSlice(const CPacket& parent, size_t offset, size_t size, size_t extSize);
    static PacketInternal* createUser(void* buffer, size_t size, const CPacket::FreeFunction& freeFunction);
    static PacketInternal* createAttach(size_t capacity, const CPacket::ReleaseFunction& release, void* user,
                                        size_t extSize);

private:
    explicit OldPacketInternal(PacketManagerInternal* manager) : m_manager(manager) {}
    // A body in a block of its own with the extension area in front of it:
    // every kind but an own block of the system or pool policy.
    static OldPacketInternal* createTail(size_t extSize, PacketManagerInternal* manager);
    ~OldPacketInternal() = default;

    std::atomic<int32_t> m_refCount{1};
    unsigned char* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    unsigned char* m_extra = nullptr;
    uint8_t m_extraSize = 0;
    uint8_t m_kind = kindOwn;
    CPacket m_parent; // keeps the parent of a slice alive
    CPacket::FreeFunction m_freeFunction;
    bool m_attach = false;
    CPacket::ReleaseFunction m_releaseFunction;
    void* m_user = nullptr;
    PacketManagerInternal* m_manager;
    void* m_block = nullptr; // the allocation that holds this body
};

} // namespace Korvel::Memory
