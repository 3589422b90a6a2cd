#pragma once

#include "korvel/infra/ModuleVersion.h"

namespace Korvel::Component {

struct ServerInfo;
struct UnknownInternal;

namespace Detail {
class CObjectTable;
}

// Base of every component object. An object leaves its factory with one
// reference that nobody has claimed yet; the first holder claims it (see
// makeObjectInstance), every later holder adds one of its own.
class IUnknown
{
public:
    IUnknown();
    virtual ~IUnknown();

    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

    // Ends the object once its last reference is gone.
    virtual void destroy() = 0;
    virtual Infra::CModuleVersion version() = 0;

    // Returns the count after the increment.
    virtual int addRef();
    // Returns the count after the decrement; 0 means the object is gone.
    virtual int release();

private:
    friend int decreaseRefCount(IUnknown* object);
    friend int getRefCount(IUnknown* object);
    friend void setObjectTable(IUnknown* object, Detail::CObjectTable* table);
    friend void makeInstanceForTable(IUnknown* object);
    friend IUnknown* makeObjectInstance(IUnknown* object);
    friend IUnknown* getObjectInstance(IUnknown* object);
    friend IUnknown* findOrCreateInstance(const char* name, const ServerInfo* key);
    friend IUnknown* createNamedObject(const char* name, const ServerInfo* parameters);

    UnknownInternal* m_internal;
};

// Makes a new named object (count 1, creation reference unclaimed) or returns null.
typedef IUnknown* (*ComponentCreator)(const ServerInfo* info);

// Drops one reference without ever destroying the object, even at 0.
int decreaseRefCount(IUnknown* object);
int getRefCount(IUnknown* object);
void setObjectTable(IUnknown* object, Detail::CObjectTable* table);
// Claims the creation reference, or adds a reference when it is already claimed.
void makeInstanceForTable(IUnknown* object);
// For an object just returned by a factory: claims its creation reference.
// Null stores 0x1003000D in the last-error slot.
IUnknown* makeObjectInstance(IUnknown* object);
// Claims the creation reference or adds one. Null stores 0x1003000E.
IUnknown* getObjectInstance(IUnknown* object);
// Both accept null and return 0 for it.
int addRefComponent(IUnknown* object);
int releaseComponent(IUnknown* object);

bool registerComponentCreator(const char* name, ComponentCreator creator);
// Looks "create<name>Object" up in the library "<name>.so"; the caller holds
// the component-map lock.
ComponentCreator getDynamicCreator(const char* name);
// The live named instance made with an equal key (one more reference), or a
// new one whose creation reference goes to the caller unclaimed.
IUnknown* findOrCreateInstance(const char* name, const ServerInfo* key);
IUnknown* createNamedObject(const char* name, const ServerInfo* parameters);
bool destroyComponent(IUnknown* object, const char* name, bool listed);

} // namespace Korvel::Component
