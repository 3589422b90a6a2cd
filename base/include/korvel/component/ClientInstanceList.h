#pragma once

#include "korvel/component/Client.h"
#include "korvel/infra/ReentrantMutex.h"

#include <list>

namespace Korvel::Infra {
class CTimer;
class CTimerManager;
} // namespace Korvel::Infra

namespace Korvel::Component {

// The process-wide list of clients. It holds no references: a client stays
// listed while its count is above 0. Its "ClientCheck" timer reaps clients
// that were made for a lookup and never logged in.
class CClientInstanceList
{
public:
    static CClientInstanceList* instance();

    // The list's "ClientCheck" timer runs on the process-wide timer manager,
    // or on the given one (tests drive one with a clock of their own).
    CClientInstanceList();
    explicit CClientInstanceList(Infra::CTimerManager& manager);
    // Stops the timer, waiting for a running check; leaves the clients alone.
    ~CClientInstanceList();

    CClientInstanceList(const CClientInstanceList&) = delete;
    CClientInstanceList& operator=(const CClientInstanceList&) = delete;

    // Null is ignored.
    void addClientInstance(IClient* client);
    // First listed client that is not broken and serves the server; no reference taken.
    IClient* findLiveClient(const ClassID& classId, const ServerInfo& info);
    IClient* findClientById(const ClassID& classId, int id);
    // Find and take a reference in one step under the list's lock, so that the
    // client cannot reach 0 between the two.
    IClient* acquireClient(const ClassID& classId, const ServerInfo& info, bool liveOnly);
    IClient* acquireClientById(const ClassID& classId, int id);
    // The count after the release; at 0 the client leaves the list and is
    // logged out and destroyed after the lock is left.
    int releaseClientInstance(IClient* client);
    // The timer's procedure.
    void removeIdleClientInstance(unsigned long parameter);

    bool contains(IClient* client);

private:
    void startTimer();
    IClient* findLocked(const ClassID& classId, const ServerInfo& info, bool liveOnly);
    IClient* findByIdLocked(const ClassID& classId, int id);

    Infra::CReentrantMutex m_mutex;
    std::list<IClient*> m_clients;
    Infra::CTimer* m_timer;
};

} // namespace Korvel::Component
