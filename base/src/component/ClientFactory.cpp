#include "korvel/component/ClientFactory.h"

#include "korvel/component/ClientInstanceList.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/Mutex.h"

#include <map>
#include <string>

namespace Korvel::Component::ClientFactory {

namespace {

struct WrapMap
{
    Infra::CMutex lock;
    std::map<IFactoryUnknown*, IClientFactoryWrap*> wraps;
};

WrapMap& wrapMap()
{
    // Wrappers and their map live until the process ends.
    static WrapMap* const map = new WrapMap;
    return *map;
}

} // namespace

IClientFactoryWrap* getClientFactoryWrap(IFactoryUnknown* factory)
{
    WrapMap& map = wrapMap();
    Infra::CMutexGuard guard(map.lock);
    IClientFactoryWrap*& wrap = map.wraps[factory];
    if (wrap == nullptr) {
        wrap = new IClientFactoryWrap(factory);
    }
    return wrap;
}

IClient* createClientInstance(const ClassID& classId, const ServerInfo& info)
{
    std::string name = classId.className != nullptr ? classId.className : "";
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    const ClassID clientClass = {name.c_str()};
    IClient* none = nullptr;
    IClientFactoryWrap* wrap =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory(IClient::interfaceId(), clientClass, localServerInfo, &none));
    if (wrap == nullptr) {
        Infra::setLastError(errorClientNotFound);
        return nullptr;
    }
    IClient* client = wrap->createForLookup(info);
    if (client == nullptr) {
        Infra::setLastError(errorClientNotExist);
        return nullptr;
    }
    return client;
}

IClient* findClientInstance(const ClassID& classId, const ServerInfo& info)
{
    return CClientInstanceList::instance()->acquireClient(classId, info, false);
}

IClient* findClientInstanceById(const ClassID& classId, int id)
{
    return CClientInstanceList::instance()->acquireClientById(classId, id);
}

int releaseClientObject(IClient* client)
{
    KORVEL_ASSERT(client != NULL);
    return CClientInstanceList::instance()->releaseClientInstance(client);
}

} // namespace Korvel::Component::ClientFactory
