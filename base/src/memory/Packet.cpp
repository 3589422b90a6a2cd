#include "korvel/memory/Packet.h"

#include "korvel/memory/PacketInternal.h"
#include "memory/OldPacketInternal.h"

#include <utility>

namespace Korvel::Memory {

CPacket::CPacket() : m_body(nullptr) {}

CPacket::CPacket(size_t size, size_t extSize) : m_body(PacketInternal::create(size, extSize)) {}

CPacket::CPacket(const CPacket& parent, size_t offset, size_t size, size_t extSize)
    : m_body(OldPacketInternal::createSlice(parent, offset, size, extSize))
{
}

CPacket::CPacket(void* buffer, size_t size, const FreeFunction& freeFunction)
    : m_body(OldPacketInternal::createUser(buffer, size, freeFunction))
{
}

CPacket::CPacket(size_t capacity, const ReleaseFunction& release, void* user, size_t extSize)
    : m_body(OldPacketInternal::createAttach(capacity, release, user, extSize))
{
}

CPacket::CPacket(PacketInternal* body) : m_body(body) {}

CPacket::CPacket(const CPacket& other) : m_body(other.m_body)
{
    if (m_body != nullptr) {
        m_body->addRef();
    }
}

CPacket::CPacket(CPacket&& other) noexcept : m_body(std::exchange(other.m_body, nullptr)) {}

CPacket& CPacket::operator=(const CPacket& other)
{
    if (m_body == other.m_body) {
        return *this;
    }
    if (other.m_body != nullptr) {
        other.m_body->addRef();
    }
    PacketInternal* old = std::exchange(m_body, other.m_body);
    if (old != nullptr) {
        old->release();
    }
    return *this;
}

CPacket& CPacket::operator=(CPacket&& other) noexcept
{
    if (this != &other) {
        PacketInternal* old = std::exchange(m_body, std::exchange(other.m_body, nullptr));
        if (old != nullptr) {
            old->release();
        }
    }
    return *this;
}

CPacket::~CPacket()
{
    reset();
}

void CPacket::reset()
{
    PacketInternal* old = std::exchange(m_body, nullptr);
    if (old != nullptr) {
        old->release();
    }
}

bool CPacket::valid() const
{
    return m_body != nullptr;
}

size_t CPacket::size() const
{
    return m_body != nullptr ? m_body->size() : 0;
}

unsigned char* CPacket::getBuffer() const
{
    return m_body != nullptr ? m_body->getBuffer() : nullptr;
}

size_t CPacket::putBuffer(const void* data, size_t length) const
{
    return m_body != nullptr ? m_body->putBuffer(data, length) : 0;
}

bool CPacket::resize(size_t size) const
{
    return m_body != nullptr && m_body->resize(size);
}

size_t CPacket::capacity() const
{
    return m_body != nullptr ? m_body->capacity() : 0;
}

void* CPacket::extraData() const
{
    return m_body != nullptr ? m_body->extraData() : nullptr;
}

size_t CPacket::extraSize() const
{
    return m_body != nullptr ? m_body->extraSize() : 0;
}

} // namespace Korvel::Memory
