#pragma once

#include "korvel/component/ClientFactoryWrap.h"

namespace Korvel::Component::ClientFactory {

// One wrapper per client factory, made on first request and kept until exit.
IClientFactoryWrap* getClientFactoryWrap(IFactoryUnknown* factory);
// Stores 0x10030002 when no client factory is enrolled for the class and
// 0x10030003 when it makes no client.
IClient* createClientInstance(const ClassID& classId, const ServerInfo& info);
// A listed client (broken ones too) with one more reference, or null.
IClient* findClientInstance(const ClassID& classId, const ServerInfo& info);
IClient* findClientInstanceById(const ClassID& classId, int id);
// The count after the release; the last one logs the client out and destroys it.
int releaseClientObject(IClient* client);

} // namespace Korvel::Component::ClientFactory
