#include "korvel/component/ClientFactoryWrap.h"

#include "korvel/component/ClientInstanceList.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ReentrantMutex.h"
#include "korvel/infra/ThreadId.h"

#include <cstring>

namespace Korvel::Component {

namespace {

// Serialises client creation process-wide, so that two users of one server
// do not both miss the shared client and make two.
Infra::CReentrantMutex& creationLock()
{
    static Infra::CReentrantMutex* const lock = new Infra::CReentrantMutex;
    return *lock;
}

bool isLocal(const char* className)
{
    return className != nullptr && strcmp(className, "Local") == 0;
}

} // namespace

IClientFactoryWrap::IClientFactoryWrap(IFactoryUnknown* original)
    : m_original(dynamic_cast<IClient::IFactory*>(original))
{
    KORVEL_ASSERT(m_original != NULL);
}

const char* IClientFactoryWrap::className()
{
    return m_original->className();
}

IClient* IClientFactoryWrap::create(const ServerInfo& info)
{
    return createListed(info, false);
}

IClient* IClientFactoryWrap::createForLookup(const ServerInfo& info)
{
    return createListed(info, true);
}

IClient* IClientFactoryWrap::createListed(const ServerInfo& info, bool forLookup)
{
    Infra::CReentrantMutexGuard guard(creationLock());
    CClientInstanceList* list = CClientInstanceList::instance();
    const char* name = m_original->className();
    const ClassID classId = {name};

    if (!forLookup && !isLocal(name)) {
        if (IClient* shared = list->acquireClient(classId, info, true)) {
            return shared;
        }
    }

    IClient* client = m_original->create(info);
    if (client == nullptr) {
        return nullptr;
    }
    clientCreateInternal(client, classId, info, !forLookup);
    // The creation reference is claimed before the client is listed: a
    // finder on another thread then adds a reference of its own instead of
    // taking over the one that belongs to our caller.
    makeObjectInstance(client);
    if (forLookup) {
        addRefComponent(client);
    } else {
        clientGetAndMarkUsing(client);
    }

    if (!isLocal(name)) {
        if (IClient* same = list->findLiveClient(classId, info)) {
            Infra::printError("[%s:%d] this:%p tid:%d, remote client instance %p has been in CClientInstanceList "
                              "already.\n",
                              __FILE__, __LINE__, static_cast<void*>(this), Infra::currentThreadId(),
                              static_cast<void*>(same));
        }
    }

    list->addClientInstance(client);
    setThreadClientId(client);
    return client;
}

IClient* IClientFactoryWrap::findClient(int id)
{
    const ClassID classId = {m_original->className()};
    return CClientInstanceList::instance()->findClientById(classId, id);
}

} // namespace Korvel::Component
