#include "korvel/infra/ThreadSlot.h"

#include <pthread.h>

namespace Korvel::Infra {

struct CThreadSlot::Internal
{
    pthread_key_t key{};
    // pthread keys have no invalid value of their own.
    bool valid = false;
};

CThreadSlot::CThreadSlot() : m_internal(new Internal)
{
    m_internal->valid = pthread_key_create(&m_internal->key, nullptr) == 0;
}

CThreadSlot::~CThreadSlot()
{
    if (m_internal->valid) {
        pthread_key_delete(m_internal->key);
    }
    delete m_internal;
}

bool CThreadSlot::valid() const
{
    return m_internal->valid;
}

bool CThreadSlot::set(const void* value)
{
    if (!m_internal->valid) {
        return false;
    }
    return pthread_setspecific(m_internal->key, value) == 0;
}

bool CThreadSlot::get(void** out) const
{
    if (!m_internal->valid || out == nullptr) {
        return false;
    }
    *out = pthread_getspecific(m_internal->key);
    return true;
}

} // namespace Korvel::Infra
