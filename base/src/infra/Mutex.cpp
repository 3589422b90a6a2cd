#include "korvel/infra/Mutex.h"

#include <mutex>

namespace Korvel::Infra {

struct CMutex::Internal
{
    // Recursive for the holder, as every caller of the libraries expects.
    std::recursive_mutex mutex;
};

CMutex::CMutex() : m_internal(new Internal) {}

CMutex::~CMutex()
{
    delete m_internal;
}

bool CMutex::enter()
{
    m_internal->mutex.lock();
    return true;
}

bool CMutex::tryEnter()
{
    return m_internal->mutex.try_lock();
}

bool CMutex::leave()
{
    m_internal->mutex.unlock();
    return true;
}

} // namespace Korvel::Infra
