#include "korvel/tou/channel/ProxySingleThreadPool.h"

#include "korvel/infra/Mutex.h"

namespace Korvel::Tou {

std::atomic<CProxySingleThreadPool*> CProxySingleThreadPool::s_instance{nullptr};

namespace {

Korvel::Infra::CMutex s_instanceLock;

} // namespace

CProxySingleThreadPool* CProxySingleThreadPool::getInstance(int threadCount)
{
    // Acquire pairs with the release below: whoever sees the pointer sees the
    // complete pool and its started threads.
    CProxySingleThreadPool* pool = s_instance.load(std::memory_order_acquire);
    if (pool != nullptr) {
        return pool;
    }
    Korvel::Infra::CMutexGuard guard(s_instanceLock);
    pool = s_instance.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        // Lives until the process ends; channels may pump until then.
        pool = new CProxySingleThreadPool(threadCount);
        s_instance.store(pool, std::memory_order_release);
    }
    return pool;
}

CProxySingleThreadPool::CProxySingleThreadPool(int threadCount)
    : m_threadCount(threadCount > 0 ? threadCount : 1)
    , m_threads(new CProxySingleThread[m_threadCount])
{
}

CProxySingleThreadPool::~CProxySingleThreadPool()
{
    delete[] m_threads;
}

void CProxySingleThreadPool::addTask(const ProxyTask& task)
{
    int chosen = 0;
    int minimum = m_threads[0].taskCount();
    for (int i = 1; i < m_threadCount; ++i) {
        const int count = m_threads[i].taskCount();
        if (count < minimum) {
            minimum = count;
            chosen = i;
        }
    }
    m_threads[chosen].addTask(task);
}

bool CProxySingleThreadPool::removeTask(const ProxyTask& task)
{
    for (int i = 0; i < m_threadCount; ++i) {
        if (m_threads[i].removeTask(task)) {
            return true;
        }
    }
    return false;
}

int CProxySingleThreadPool::taskCount(int index)
{
    if (index < 0 || index >= m_threadCount) {
        return -1;
    }
    return m_threads[index].taskCount();
}

} // namespace Korvel::Tou
