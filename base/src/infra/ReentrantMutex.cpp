#include "korvel/infra/ReentrantMutex.h"
#include "korvel/infra/ThreadId.h"

#include <atomic>
#include <mutex>

namespace Korvel::Infra {

struct CReentrantMutex::Internal
{
    std::mutex mutex;
    int count = 0;
    // Read without the lock: only the owning thread can find its own id here.
    std::atomic<int> owner{0};
};

CReentrantMutex::CReentrantMutex() : m_internal(new Internal) {}

CReentrantMutex::~CReentrantMutex()
{
    delete m_internal;
}

int CReentrantMutex::enter()
{
    const int self = currentThreadId();
    if (m_internal->owner.load(std::memory_order_relaxed) == self) {
        ++m_internal->count;
        return 1;
    }
    m_internal->mutex.lock();
    m_internal->owner.exchange(self);
    m_internal->count = 1;
    return 1;
}

bool CReentrantMutex::leave()
{
    if (--m_internal->count == 0) {
        m_internal->owner.exchange(0);
        m_internal->mutex.unlock();
    }
    return true;
}

int CReentrantMutex::owner() const
{
    return m_internal->owner.load();
}

} // namespace Korvel::Infra
