#include "korvel/component/ClientInstanceList.h"

#include "korvel/infra/Assert.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Timer.h"

#include <algorithm>
#include <atomic>

namespace Korvel::Component {

namespace {

Infra::CMutex& instanceLock()
{
    static Infra::CMutex* const lock = new Infra::CMutex;
    return *lock;
}

std::atomic<CClientInstanceList*> s_instance{nullptr};

void logoutAndDestroy(IClient* client)
{
    client->logout();
    client->destroy();
}

} // namespace

CClientInstanceList* CClientInstanceList::instance()
{
    CClientInstanceList* list = s_instance.load(std::memory_order_acquire);
    if (list == nullptr) {
        Infra::CMutexGuard guard(instanceLock());
        list = s_instance.load(std::memory_order_relaxed);
        if (list == nullptr) {
            // Never destroyed: its timer and the releases of clients that
            // outlive static destruction keep using it until the process ends.
            list = new CClientInstanceList;
            s_instance.store(list, std::memory_order_release);
        }
    }
    return list;
}

CClientInstanceList::CClientInstanceList() : m_timer(new Infra::CTimer("ClientCheck"))
{
    startTimer();
}

CClientInstanceList::CClientInstanceList(Infra::CTimerManager& manager)
    : m_timer(new Infra::CTimer("ClientCheck", manager))
{
    startTimer();
}

CClientInstanceList::~CClientInstanceList()
{
    m_timer->Stop();
    delete m_timer;
}

void CClientInstanceList::startTimer()
{
    // Every 60 ms; a check that has not returned after a minute trips the
    // pooled thread's watchdog.
    m_timer->start(Infra::CTimer::Proc(&CClientInstanceList::removeIdleClientInstance, this), 0, 60, 0, 60000);
}

void CClientInstanceList::addClientInstance(IClient* client)
{
    if (client == nullptr) {
        return;
    }
    Infra::CReentrantMutexGuard guard(m_mutex);
    m_clients.push_back(client);
}

IClient* CClientInstanceList::findLocked(const ClassID& classId, const ServerInfo& info, bool liveOnly)
{
    for (IClient* client : m_clients) {
        if (liveOnly && clientIsBroken(client)) {
            continue;
        }
        if (clientIsSameAs(client, classId, info)) {
            return client;
        }
    }
    return nullptr;
}

IClient* CClientInstanceList::findByIdLocked(const ClassID& classId, int id)
{
    for (IClient* client : m_clients) {
        if (clientIsSameAs(client, classId, id)) {
            return client;
        }
    }
    return nullptr;
}

IClient* CClientInstanceList::findLiveClient(const ClassID& classId, const ServerInfo& info)
{
    Infra::CReentrantMutexGuard guard(m_mutex);
    return findLocked(classId, info, true);
}

IClient* CClientInstanceList::findClientById(const ClassID& classId, int id)
{
    Infra::CReentrantMutexGuard guard(m_mutex);
    return findByIdLocked(classId, id);
}

IClient* CClientInstanceList::acquireClient(const ClassID& classId, const ServerInfo& info, bool liveOnly)
{
    Infra::CReentrantMutexGuard guard(m_mutex);
    IClient* client = findLocked(classId, info, liveOnly);
    if (client != nullptr) {
        getObjectInstance(client);
    }
    return client;
}

IClient* CClientInstanceList::acquireClientById(const ClassID& classId, int id)
{
    Infra::CReentrantMutexGuard guard(m_mutex);
    IClient* client = findByIdLocked(classId, id);
    if (client != nullptr) {
        getObjectInstance(client);
    }
    return client;
}

int CClientInstanceList::releaseClientInstance(IClient* client)
{
    KORVEL_ASSERT(client != NULL);
    int count;
    {
        Infra::CReentrantMutexGuard guard(m_mutex);
        count = decreaseRefCount(client);
        if (count == 0) {
            auto it = std::find(m_clients.begin(), m_clients.end(), client);
            if (it != m_clients.end()) {
                m_clients.erase(it);
            }
        }
    }
    // Logging out may block on the network: never under the list's lock.
    if (count == 0) {
        logoutAndDestroy(client);
    }
    return count;
}

void CClientInstanceList::removeIdleClientInstance(unsigned long)
{
    std::list<IClient*> idle;
    {
        Infra::CReentrantMutexGuard guard(m_mutex);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            IClient* client = *it;
            if (clientIsIdle(client) && getRefCount(client) <= 1) {
                idle.push_back(client);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IClient* client : idle) {
        KORVEL_ASSERT(client != NULL);
        if (decreaseRefCount(client) == 0) {
            logoutAndDestroy(client);
        }
    }
}

bool CClientInstanceList::contains(IClient* client)
{
    Infra::CReentrantMutexGuard guard(m_mutex);
    return std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end();
}

} // namespace Korvel::Component
