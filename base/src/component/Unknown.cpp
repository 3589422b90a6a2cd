#include "korvel/component/Unknown.h"

#include "UnknownInternal.h"
#include "korvel/component/Client.h"
#include "korvel/component/ClientFactory.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/component/ObjectTable.h"
#include "korvel/component/ServerInfo.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Print.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <map>
#include <string>
#include <unistd.h>

namespace Korvel::Component {

namespace {

struct InstanceRecord
{
    IUnknown* object = nullptr;
    bool keyed = false;
    std::string address;
    int32_t port = 0;
    std::string userName;
    std::string password;
    int32_t protocol = 0;
};

struct ComponentEntry
{
    ComponentCreator creator = nullptr;
    std::list<InstanceRecord> instances;
    void* module = nullptr;
};

typedef std::map<std::string, ComponentEntry> ComponentMap;

// Built on first use and never destroyed: objects released by threads that
// outlive static destruction still find the map and its lock.
ComponentMap& componentMap()
{
    static ComponentMap* const s_componentMap = new ComponentMap;
    return *s_componentMap;
}

Infra::CMutex& componentMapLock()
{
    static Infra::CMutex* const lock = new Infra::CMutex;
    return *lock;
}

std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

bool recordMatches(const InstanceRecord& record, const ServerInfo* key)
{
    if (key == nullptr) {
        return !record.keyed;
    }
    return record.keyed && record.address == textOf(key->address) && record.port == key->port &&
           record.userName == textOf(key->userName) && record.password == textOf(key->password) &&
           record.protocol == static_cast<int32_t>(key->protocol);
}

// Takes a listed object's record out of its entry; the map lock is held.
void removeInstanceRecord(IUnknown* object, const std::string& name)
{
    ComponentMap& s_componentMap = componentMap();
    ComponentMap::iterator pi = s_componentMap.find(name);
    KORVEL_ASSERT(pi != s_componentMap.end());
    std::list<InstanceRecord>& instances = pi->second.instances;
    std::list<InstanceRecord>::iterator pj = instances.begin();
    while (pj != instances.end() && pj->object != object) {
        ++pj;
    }
    KORVEL_ASSERT(pj != (*pi).second.instances.end());
    instances.erase(pj);
}

// The entry's creator, else one from the name's library; the map lock is held.
ComponentCreator findCreatorLocked(const char* name)
{
    ComponentEntry& entry = componentMap()[name];
    if (entry.creator != nullptr) {
        return entry.creator;
    }
    return getDynamicCreator(name);
}

// Finds the name's creator under the map lock the caller holds and runs it
// without that lock, so that a creator may create components itself.
IUnknown* runCreatorUnlocked(const char* name, const ServerInfo* parameters)
{
    ComponentCreator creator = findCreatorLocked(name);
    if (creator == nullptr) {
        return nullptr;
    }
    componentMapLock().leave();
    IUnknown* object = creator(parameters);
    componentMapLock().enter();
    return object;
}

std::string programFolder()
{
    char path[PATH_MAX] = {0};
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string folder(path, static_cast<size_t>(length));
    size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

} // namespace

IUnknown::IUnknown() : m_internal(new UnknownInternal) {}

IUnknown::~IUnknown()
{
    delete m_internal;
}

int IUnknown::addRef()
{
    m_internal->instance.exchange(1);
    return m_internal->refCount.fetch_add(1) + 1;
}

int IUnknown::release()
{
    UnknownInternal* internal = m_internal;
    if (internal->listed.load()) {
        // The last decrement and the removal from the instance list are one
        // step under the map lock, so findOrCreateInstance never hands out an
        // object whose count has already reached 0.
        int count;
        {
            Infra::CMutexGuard guard(componentMapLock());
            count = internal->refCount.fetch_sub(1) - 1;
            if (count == 0) {
                removeInstanceRecord(this, internal->className);
                internal->listed.store(false);
            }
        }
        if (count == 0) {
            destroy();
        }
        return count;
    }

    Detail::CObjectTable* table = internal->objectTable;
    bool tableLocked = false;
    if (table != nullptr) {
        table->lock();
        tableLocked = true;
    }
    int count = internal->refCount.fetch_sub(1) - 1;
    if (count == 0) {
        if (!internal->className.empty()) {
            if (tableLocked) {
                table->unlock();
                tableLocked = false;
            }
            destroyComponent(this, internal->className.c_str(), false);
        } else {
            if (tableLocked) {
                table->removeObject(this);
                table->unlock();
                tableLocked = false;
            }
            destroy();
        }
    }
    if (tableLocked) {
        table->unlock();
    }
    return count;
}

int decreaseRefCount(IUnknown* object)
{
    KORVEL_ASSERT(object);
    return object->m_internal->refCount.fetch_sub(1) - 1;
}

int getRefCount(IUnknown* object)
{
    KORVEL_ASSERT(object);
    return object->m_internal->refCount.load();
}

void setObjectTable(IUnknown* object, Detail::CObjectTable* table)
{
    KORVEL_ASSERT(object);
    object->m_internal->objectTable = table;
}

void makeInstanceForTable(IUnknown* object)
{
    KORVEL_ASSERT(object);
    if (object->m_internal->instance.exchange(1) == 1) {
        object->m_internal->refCount.fetch_add(1);
    }
}

IUnknown* makeObjectInstance(IUnknown* object)
{
    if (object == nullptr) {
        Infra::setLastError(errorCreateObjectFailed);
        return nullptr;
    }
    if (object->m_internal->objectTable == nullptr) {
        object->m_internal->instance.exchange(1);
    }
    return object;
}

IUnknown* getObjectInstance(IUnknown* object)
{
    if (object == nullptr) {
        Infra::setLastError(errorGetInstanceFailed);
        return nullptr;
    }
    if (object->m_internal->objectTable == nullptr) {
        makeInstanceForTable(object);
    }
    return object;
}

int addRefComponent(IUnknown* object)
{
    return object == nullptr ? 0 : object->addRef();
}

int releaseComponent(IUnknown* object)
{
    if (object == nullptr) {
        return 0;
    }
    if (IClient* client = dynamic_cast<IClient*>(object)) {
        return ClientFactory::releaseClientObject(client);
    }
    return object->release();
}

bool registerComponentCreator(const char* name, ComponentCreator creator)
{
    Infra::CMutexGuard guard(componentMapLock());
    ComponentMap& map = componentMap();
    ComponentMap::iterator it = map.find(name);
    if (it == map.end()) {
        map[name].creator = creator;
    } else {
        Infra::printWarn("registerComponentCreator creator for '%s' already exist!\n", name);
        it->second.creator = creator;
    }
    return true;
}

ComponentCreator getDynamicCreator(const char* name)
{
    // Callers already hold the map lock; taking it again (it is recursive)
    // keeps a direct call from touching the map unguarded.
    Infra::CMutexGuard guard(componentMapLock());
    char fileName[32] = {0};
    snprintf(fileName, sizeof(fileName), "%s.so", name);

    ComponentEntry& entry = componentMap()[name];
    if (entry.module == nullptr) {
        // A bare name would search only the system's library paths; the
        // program's own folder comes first, as it does for the program itself.
        void* module = dlopen((programFolder() + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
        }
        if (module == nullptr) {
            return nullptr;
        }
        entry.module = module;
    }

    char procName[32] = {0};
    snprintf(procName, sizeof(procName), "create%sObject", name);
    void* proc = dlsym(entry.module, procName);
    if (proc == nullptr) {
        Infra::printError("getDynamicCreator get proc '%s' failed!\n", procName);
        return nullptr;
    }
    return reinterpret_cast<ComponentCreator>(proc);
}

IUnknown* findOrCreateInstance(const char* name, const ServerInfo* key)
{
    Infra::CMutexGuard guard(componentMapLock());
    ComponentMap::iterator it = componentMap().find(name);
    if (it != componentMap().end()) {
        for (InstanceRecord& record : it->second.instances) {
            if (recordMatches(record, key)) {
                // Listed objects drop their last reference under this lock,
                // so the count here is above 0.
                record.object->addRef();
                return record.object;
            }
        }
    }

    IUnknown* object = runCreatorUnlocked(name, key);
    if (object != nullptr) {
        InstanceRecord record;
        record.object = object;
        record.keyed = key != nullptr;
        if (key != nullptr) {
            record.address = textOf(key->address);
            record.port = key->port;
            record.userName = textOf(key->userName);
            record.password = textOf(key->password);
            record.protocol = key->protocol;
        }
        componentMap()[name].instances.push_back(record);
        object->m_internal->className = name;
        object->m_internal->listed.store(true);
    }
    return object;
}

IUnknown* createNamedObject(const char* name, const ServerInfo* parameters)
{
    Infra::CMutexGuard guard(componentMapLock());
    IUnknown* object = runCreatorUnlocked(name, parameters);
    if (object != nullptr) {
        object->m_internal->className = name;
    }
    return object;
}

bool destroyComponent(IUnknown* object, const char* name, bool listed)
{
    {
        Infra::CMutexGuard guard(componentMapLock());
        if (listed) {
            removeInstanceRecord(object, name);
        }
    }
    object->destroy();
    return true;
}

} // namespace Korvel::Component
