#include "korvel/component/ComponentFactory.h"

#include "ClientInternal.h"
#include "FactoryRegistry.h"
#include "korvel/component/Client.h"
#include "korvel/component/ClientFactory.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"

#include <cstring>

namespace Korvel::Component {

FactoryRegistry& factoryRegistry()
{
    // Never destroyed: factories withdraw from their own destructors at exit,
    // in whatever order those run.
    static FactoryRegistry* const registry = new FactoryRegistry;
    return *registry;
}

IFactoryUnknown::~IFactoryUnknown() = default;

bool IFactoryUnknown::enrollFactory(const char* interfaceId)
{
    registerComponentErrors();
    FactoryRegistry& registry = factoryRegistry();
    Infra::CReentrantMutexGuard guard(registry.lock);
    registry.interfaces[interfaceId][className()] = this;
    return true;
}

bool IFactoryUnknown::withdrawFactory(const char* interfaceId)
{
    FactoryRegistry& registry = factoryRegistry();
    Infra::CReentrantMutexGuard guard(registry.lock);
    registry.interfaces[interfaceId][className()] = nullptr;
    return true;
}

namespace {

enum LoginOutcome
{
    loginReady,
    loginFailed,
    reloginFailed,
    stateUnknown,
};

// Brings a found or new client to the logined state. The client's drive lock
// makes the state test and the login one step, so that two lookups of one
// client do not log it in twice.
LoginOutcome bringClientOnline(IClient* client)
{
    Infra::CMutexGuard guard(clientInternalOf(client)->driveLock);
    if (clientIsCreated(client)) {
        return clientLogin(client) ? loginReady : loginFailed;
    }
    if (clientIsLogined(client)) {
        if (clientUpdateBroken(client)) {
            return clientLogin(client) ? loginReady : reloginFailed;
        }
        return loginReady;
    }
    if (clientIsBroken(client)) {
        return clientLogin(client) ? loginReady : loginFailed;
    }
    return stateUnknown;
}

// Finds or creates a logged-in client for the server; null ends the lookup.
IClient* reachRemoteClient(const char* interfaceId, const ClassID& classId, const ServerInfo& serverInfo)
{
    IClient* client = ClientFactory::findClientInstance(classId, serverInfo);
    bool created = false;
    if (client == nullptr) {
        client = ClientFactory::createClientInstance(classId, serverInfo);
        if (client == nullptr) {
            Infra::printError("[%s:%d] tid:%d, iid (%s) could not been got because clientInstance could not "
                              "be created.\n",
                              __FILE__, __LINE__, Infra::currentThreadId(), interfaceId);
            return nullptr;
        }
        created = true;
    }

    LoginOutcome outcome = bringClientOnline(client);
    if (outcome == loginReady) {
        return client;
    }
    // Released only after the drive lock is left: this may destroy the client.
    releaseComponent(client);
    switch (outcome) {
    case loginFailed:
        if (created) {
            Infra::printDebug("[%s:%d] tid:%d, iid=%s could not been generated because log failed.\n", __FILE__,
                              __LINE__, Infra::currentThreadId(), interfaceId);
        } else {
            Infra::printDebug("[%s:%d] tid:%d, iid=%s could not been got because log failed.\n", __FILE__,
                              __LINE__, Infra::currentThreadId(), interfaceId);
        }
        break;
    case reloginFailed:
        Infra::printDebug("[%s:%d] tid:%d, iid=%s could not been got because re-log failed.\n", __FILE__,
                          __LINE__, Infra::currentThreadId(), interfaceId);
        break;
    default:
        Infra::printError("[%s:%d] tid:%d, Infra.getComponentFactory(): client state is unknown!\n", __FILE__,
                          __LINE__, Infra::currentThreadId());
        break;
    }
    return nullptr;
}

// Steps from the registry lookup on, with the client (if any) in hand.
IFactoryUnknown* lookUpFactory(const char* interfaceId, const ClassID& classId, IClient* found,
                               IClient** client, bool isClientInterface)
{
    FactoryRegistry& registry = factoryRegistry();
    Infra::CReentrantMutexGuard guard(registry.lock);

    auto interfaceIt = registry.interfaces.find(interfaceId);
    if (interfaceIt == registry.interfaces.end()) {
        releaseComponent(found);
        Infra::setLastError(errorInterfaceNotFound);
        return nullptr;
    }
    const char* className = classId.className != nullptr ? classId.className : "";
    auto classIt = interfaceIt->second.find(className);
    if (classIt == interfaceIt->second.end()) {
        releaseComponent(found);
        Infra::setLastError(errorClassNotFound);
        return nullptr;
    }

    if (found != nullptr) {
        setThreadClientId(found);
    }
    if (client != nullptr) {
        *client = found;
    }

    IFactoryUnknown* factory = classIt->second;
    if (isClientInterface) {
        // A withdrawn client factory has nothing to wrap.
        return factory != nullptr ? ClientFactory::getClientFactoryWrap(factory) : nullptr;
    }
    markClientUsing(found);
    if (client == nullptr) {
        // Nobody takes the client's reference over.
        releaseComponent(found);
    }
    return factory;
}

} // namespace

IFactoryUnknown* getComponentFactory(const char* interfaceId, const ClassID& classId,
                                     const ServerInfo& serverInfo, IClient** client)
{
    if (client != nullptr) {
        *client = nullptr;
    }
    const bool isClientInterface = strcmp(interfaceId, IClient::interfaceId()) == 0;

    IClient* found = nullptr;
    if (!isClientInterface && &serverInfo != &localServerInfo) {
        // Runs outside the registry lock: client creation looks the
        // "Client" factory up through this very function.
        found = reachRemoteClient(interfaceId, classId, serverInfo);
        if (found == nullptr) {
            return nullptr;
        }
    }
    return lookUpFactory(interfaceId, classId, found, client, isClientInterface);
}

IFactoryUnknown* getComponentFactory(const char* interfaceId, const ClassID& classId, int clientId,
                                     IClient** client)
{
    if (client != nullptr) {
        *client = nullptr;
    }
    const bool isClientInterface = strcmp(interfaceId, IClient::interfaceId()) == 0;

    IClient* found = nullptr;
    if (!isClientInterface && clientId != -1) {
        found = ClientFactory::findClientInstanceById(classId, clientId);
        if (found == nullptr) {
            return nullptr;
        }
    }
    return lookUpFactory(interfaceId, classId, found, client, isClientInterface);
}

} // namespace Korvel::Component
