#include "memory/OldPacketInternal.h"

#include "korvel/infra/Assert.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/memory/PacketManagerInternal.h"

#include <cstdlib>
#include <new>

namespace Korvel::Memory {

namespace {

// The body holds pointers, sizes and callback objects: it is placed on its
// own alignment, whatever the manager's (smaller) data alignment is.
constexpr size_t bodyAlignment = alignof(OldPacketInternal);

bool alignUpTo(size_t length, size_t alignment, size_t& result)
{
    size_t sum;
    if (__builtin_add_overflow(length, alignment - 1, &sum)) {
        return false;
    }
    result = sum & ~(alignment - 1);
    return true;
}

bool refuseExtSize(size_t extSize)
{
    if (extSize <= PacketInternal::maxExtSize) {
        return false;
    }
    // Its length is recorded in 8 bits: a larger area would be misreported.
    Infra::printWarn("[%s:%d] tid:%d, PacketInternal::create(): extension size(%zu) over %zu, refused\n",
                     __FILE_NAME__, __LINE__, Infra::currentThreadId(), extSize, PacketInternal::maxExtSize);
    return true;
}

} // namespace

PacketInternal* PacketInternal::create(size_t size, size_t extSize, PacketManagerInternal* manager)
{
    return OldPacketInternal::createOwn(size, extSize, manager);
}

PacketInternal* OldPacketInternal::createOwn(size_t size, size_t extSize, PacketManagerInternal* manager)
{
    if (refuseExtSize(extSize)) {
        return nullptr;
    }
    if (manager == nullptr) {
        manager = PacketManagerInternal::instance();
    }
    const auto policy = manager->policy();
    if (policy == CPacketManager::policySystem || policy == CPacketManager::policyPool) {
        // Block: data (capacity), extension area, padding, body at the end.
        size_t dataLength = 0;
        size_t bodyOffset = 0;
        size_t length = 0;
        if (!manager->alignUp(size, dataLength) || __builtin_add_overflow(dataLength, extSize, &bodyOffset) ||
            !alignUpTo(bodyOffset, bodyAlignment, bodyOffset) ||
            __builtin_add_overflow(bodyOffset, sizeof(OldPacketInternal), &length)) {
            Infra::printInfo("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size, extSize);
            return nullptr;
        }
        const size_t requested = length;
        auto* block = static_cast<unsigned char*>(manager->allocate(&length));
        if (block == nullptr) {
            Infra::printInfo("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size, extSize);
            return nullptr;
        }
        // A longer block from a pool widens the data; the body moves by the
        // same whole number of alignment units.
        const size_t more = (length - requested) & ~(bodyAlignment - 1);
        auto* body = new (block + bodyOffset + more) OldPacketInternal(manager);
        body->m_block = block;
        body->m_buffer = block;
        body->m_size = size;
        body->m_capacity = dataLength + more;
        body->m_extra = block + body->m_capacity;
        body->m_extraSize = static_cast<uint8_t>(extSize);
        body->m_kind = kindOwn;
        return body;
    }
    if (policy == CPacketManager::policyPooledBuffers) {
        unsigned char* buffer = nullptr;
        size_t given = 0;
        if (size > 0) {
            given = size;
            buffer = static_cast<unsigned char*>(manager->allocate(&given));
            if (buffer == nullptr) {
                Infra::printInfo("PacketInternal::create(): 2 NO enough, need size(%zu) ext(%zu)\n", size,
                                 extSize);
                return nullptr;
            }
        }
        OldPacketInternal* body = createTail(extSize, manager);
        if (body == nullptr) {
            manager->free(buffer);
            return nullptr;
        }
        body->m_buffer = buffer;
        body->m_size = size;
        body->m_capacity = given;
        body->m_kind = kindOwn;
        return body;
    }
    Infra::printDebug("tracepoint: %s, %d.\n", __FILE_NAME__, __LINE__);
    return nullptr;
}

OldPacketInternal* OldPacketInternal::createTail(size_t extSize, PacketManagerInternal* manager)
{
    size_t bodyOffset = 0;
    alignUpTo(extSize, bodyAlignment, bodyOffset);
    const size_t tailLength = bodyOffset + sizeof(OldPacketInternal);
    auto* tail = static_cast<unsigned char*>(std::malloc(tailLength));
    if (tail == nullptr) {
        Infra::printError("[%s:%d] tid:%d, PacketInternal::create(): malloc failured! size(%zu)\n",
                          __FILE_NAME__, __LINE__, Infra::currentThreadId(), tailLength);
        return nullptr;
    }
    auto* body = new (tail + bodyOffset) OldPacketInternal(manager);
    body->m_block = tail;
    body->m_extra = tail;
    body->m_extraSize = static_cast<uint8_t>(extSize);
    return body;
}

PacketInternal* OldPacketInternal::createSlice(const CPacket& parent, size_t offset, size_t size,
                                               size_t extSize)
{
    const size_t parentSize = parent.size();
    // size is compared with what is left after offset, so no sum can wrap.
    if (!parent.valid() || offset >= parentSize || size > parentSize - offset) {
        Infra::printWarn(
            "[%s:%d] tid:%d, PacketInternal::create() offset or size is invalid!! huge_size(%zu), "
            "offset(%zu), size(%zu)\n",
            __FILE_NAME__, __LINE__, Infra::currentThreadId(), parentSize, offset, size);
        return nullptr;
    }
    if (refuseExtSize(extSize)) {
        return nullptr;
    }
    OldPacketInternal* body = createTail(extSize, PacketManagerInternal::instance());
    if (body == nullptr) {
        return nullptr;
    }
    body->m_buffer = parent.getBuffer() + offset;
    body->m_size = size;
    body->m_capacity = size;
    body->m_kind = kindSlice;
    body->m_parent = parent;
    return body;
}

PacketInternal* OldPacketInternal::createUser(void* buffer, size_t size,
                                              const CPacket::FreeFunction& freeFunction)
{
    OldPacketInternal* body = createTail(0, PacketManagerInternal::instance());
    if (body == nullptr) {
        return nullptr;
    }
    body->m_buffer = static_cast<unsigned char*>(buffer);
    body->m_size = size;
    body->m_capacity = size;
    body->m_kind = kindUser;
    body->m_freeFunction = freeFunction;
    return body;
}

PacketInternal* OldPacketInternal::createAttach(size_t capacity, const CPacket::ReleaseFunction& release,
                                                void* user, size_t extSize)
{
    if (refuseExtSize(extSize)) {
        return nullptr;
    }
    OldPacketInternal* body = createTail(extSize, PacketManagerInternal::instance());
    if (body == nullptr) {
        return nullptr;
    }
    body->m_size = capacity;
    body->m_capacity = capacity;
    body->m_kind = kindUser;
    body->m_attach = true;
    body->m_releaseFunction = release;
    body->m_user = user;
    return body;
}

void OldPacketInternal::destroy()
{
    PacketManagerInternal* manager = m_manager;
    void* block = m_block;
    if (m_attach) {
        if (m_buffer != nullptr && !m_releaseFunction.empty()) {
            m_releaseFunction(m_user, m_capacity);
        }
        this->~OldPacketInternal();
        std::free(block);
        return;
    }
    switch (m_kind) {
    case kindSlice:
        this->~OldPacketInternal(); // releases the parent
        std::free(block);
        return;
    case kindUser:
        if (!m_freeFunction.empty()) {
            m_freeFunction(m_buffer, m_size);
        }
        this->~OldPacketInternal();
        std::free(block);
        return;
    case kindOwn:
        if (manager->policy() == CPacketManager::policyPooledBuffers) {
            unsigned char* buffer = m_buffer;
            this->~OldPacketInternal();
            manager->free(buffer);
            std::free(block);
        } else {
            this->~OldPacketInternal();
            manager->free(block);
        }
        return;
    default:
        KORVEL_ASSERT_MSG(false, "PacketInternal::destroy(): unreachable!\n");
    }
}

void OldPacketInternal::addRef()
{
    m_refCount.fetch_add(1, std::memory_order_relaxed);
}

int OldPacketInternal::release()
{
    const int32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        destroy();
    }
    return left;
}

size_t OldPacketInternal::putBuffer(const void* data, size_t length)
{
    if (m_attach) {
        m_buffer = static_cast<unsigned char*>(const_cast<void*>(data));
        m_size = length;
        return length;
    }
    if (data == nullptr || m_size >= m_capacity) {
        return 0;
    }
    const size_t room = m_capacity - m_size;
    const size_t n = length < room ? length : room;
    if (n > 0) {
        m_manager->copy(m_buffer + m_size, data, n);
        m_size += n;
    }
    return n;
}

bool OldPacketInternal::resize(size_t size)
{
    if (size > m_capacity) {
        return false;
    }
    m_size = size;
    return true;
}

} // namespace Korvel::Memory
