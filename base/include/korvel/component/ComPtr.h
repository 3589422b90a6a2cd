#pragma once

#include "korvel/component/Unknown.h"
#include "korvel/infra/Assert.h"

#include <cstddef>

namespace Korvel::Component {

class IClient;

bool setThreadClientId(IClient* client);

namespace Detail {
// The client's own reference operations, declared here so that the holder
// does not need the whole client interface.
int addRefClient(IClient* client);
int releaseClient(IClient* client);
} // namespace Detail

// Marks an object whose creation reference a holder has already claimed.
enum ComPtrClaimed
{
    comPtrClaimed
};

// Holds one reference to a component object and one to the remote client
// through which it was obtained (none for objects of this process). A holder
// is used by one thread at a time; copies of it may live on other threads.
template <class T>
class TComPtr
{
public:
    TComPtr() : m_ptr(nullptr), m_client(nullptr) {}

    // From a factory's result: the holder claims the creation reference and
    // takes over the client's reference.
    explicit TComPtr(IUnknown* object, IClient* client = nullptr)
        : m_ptr(nullptr), m_client(client)
    {
        IUnknown* claimed = makeObjectInstance(object);
        m_ptr = dynamic_cast<T*>(claimed);
        if (m_ptr == nullptr && claimed != nullptr) {
            // Not a T: the claimed reference has nobody left to drop it.
            releaseComponent(claimed);
        }
    }

    // From an object whose creation reference is already claimed; the holder
    // takes over one reference of it.
    TComPtr(IUnknown* object, IClient* client, ComPtrClaimed)
        : m_ptr(dynamic_cast<T*>(object)), m_client(client)
    {
        if (m_ptr == nullptr && object != nullptr) {
            releaseComponent(object);
        }
    }

    TComPtr(const TComPtr& other) : m_ptr(other.m_ptr), m_client(other.m_client)
    {
        addRefComponent(m_ptr);
        Detail::addRefClient(m_client);
    }

    TComPtr& operator=(const TComPtr& other)
    {
        if (this == &other) {
            return *this;
        }
        // References on the source first: the source may be owned by what we drop.
        addRefComponent(other.m_ptr);
        Detail::addRefClient(other.m_client);
        T* oldPtr = m_ptr;
        IClient* oldClient = m_client;
        m_ptr = other.m_ptr;
        m_client = other.m_client;
        releaseComponent(oldPtr);
        Detail::releaseClient(oldClient);
        return *this;
    }

    ~TComPtr()
    {
        releaseComponent(m_ptr);
        Detail::releaseClient(m_client);
    }

    void reset()
    {
        T* oldPtr = m_ptr;
        IClient* oldClient = m_client;
        m_ptr = nullptr;
        m_client = nullptr;
        releaseComponent(oldPtr);
        Detail::releaseClient(oldClient);
    }

    T* operator->() const
    {
        setThreadClientId(m_client);
        KORVEL_ASSERT(m_ptr != NULL);
        return m_ptr;
    }

    T& operator*() const { return *operator->(); }

    bool operator!() const { return m_ptr == nullptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    T* get() const { return m_ptr; }
    IClient* client() const { return m_client; }

private:
    T* m_ptr;
    IClient* m_client;
};

} // namespace Korvel::Component
