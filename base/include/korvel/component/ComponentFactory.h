#pragma once

#include "korvel/component/ClassID.h"
#include "korvel/component/ComPtr.h"
#include "korvel/component/FactoryUnknown.h"
#include "korvel/component/ServerInfo.h"

namespace Korvel::Component {

class IClient;

// The factory enrolled for (interfaceId, classId.className). For a server
// other than localServerInfo itself a logged-in client is found or created
// first and handed back in *client, whose reference the caller takes over.
// Failures store 0x10030000 (interface) or 0x10030001 (class); a withdrawn
// pair gives null without a code.
IFactoryUnknown* getComponentFactory(const char* interfaceId, const ClassID& classId,
                                     const ServerInfo& serverInfo, IClient** client);
// The same through the client with that id (-1 for none), without logging in.
IFactoryUnknown* getComponentFactory(const char* interfaceId, const ClassID& classId, int clientId,
                                     IClient** client);

// Creates a component of interface T (which names its id with a static
// interfaceId() and nests its factory type as IFactory). Empty on failure.
template <class T>
TComPtr<T> createComponent(const ClassID& classId, const ServerInfo& serverInfo)
{
    IClient* client = nullptr;
    IFactoryUnknown* found = getComponentFactory(T::interfaceId(), classId, serverInfo, &client);
    typename T::IFactory* factory = dynamic_cast<typename T::IFactory*>(found);
    if (factory == nullptr) {
        // The client reached for this lookup would otherwise never be released.
        Detail::releaseClient(client);
        return TComPtr<T>();
    }
    return TComPtr<T>(factory->create(), client);
}

} // namespace Korvel::Component
