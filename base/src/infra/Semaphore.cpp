#include "korvel/infra/Semaphore.h"
#include "korvel/infra/Assert.h"

#include <cerrno>
#include <ctime>
#include <semaphore.h>

namespace Korvel::Infra {

struct CSemaphore::Internal
{
    sem_t semaphore{};
    // Points at semaphore once the system created it; null when it refused.
    sem_t* m_handle = nullptr;
};

CSemaphore::CSemaphore(int initial) : m_internal(new Internal)
{
    if (initial >= 0 && sem_init(&m_internal->semaphore, 0, static_cast<unsigned>(initial)) == 0) {
        m_internal->m_handle = &m_internal->semaphore;
    }
    KORVEL_ASSERT(m_internal->m_handle);
}

CSemaphore::~CSemaphore()
{
    if (m_internal->m_handle != nullptr) {
        sem_destroy(m_internal->m_handle);
    }
    delete m_internal;
}

int CSemaphore::pend()
{
    KORVEL_ASSERT(m_internal->m_handle);
    // A signal handler interrupting the wait is not a failure of the wait.
    while (sem_wait(m_internal->m_handle) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

int CSemaphore::pend(unsigned int ms)
{
    KORVEL_ASSERT(m_internal->m_handle);
    // The monotonic clock: a change of the wall clock must not stretch or cut the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(m_internal->m_handle, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

int CSemaphore::tryPend()
{
    KORVEL_ASSERT(m_internal->m_handle);
    while (sem_trywait(m_internal->m_handle) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

int CSemaphore::post()
{
    // sem_post refuses with EOVERFLOW at SEM_VALUE_MAX (0x7FFFFFFF) and changes nothing.
    return sem_post(m_internal->m_handle) == 0 ? 0 : -1;
}

} // namespace Korvel::Infra
