#include "korvel/memory/PacketManager.h"

#include "korvel/memory/PacketManagerInternal.h"

namespace Korvel::Memory {

CPacketManager::CPacketManager() : m_internal(PacketManagerInternal::instance()) {}

CPacketManager* CPacketManager::instance()
{
    static CPacketManager* const manager = new CPacketManager;
    return manager;
}

void* CPacketManager::malloc(size_t size)
{
    return m_internal->allocate(&size);
}

void CPacketManager::free(void* pointer)
{
    m_internal->free(pointer);
}

void* CPacketManager::memcpy(void* destination, const void* source, size_t length)
{
    return m_internal->copy(destination, source, length);
}

size_t CPacketManager::bufferSize()
{
    return m_internal->bufferSize();
}

size_t CPacketManager::freeSize()
{
    return m_internal->freeSize();
}

void CPacketManager::dump()
{
    m_internal->dump();
}

void* CPacketManager::poolMemory()
{
    return m_internal->poolMemory();
}

} // namespace Korvel::Memory
