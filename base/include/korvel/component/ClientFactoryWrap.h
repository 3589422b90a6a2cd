#pragma once

#include "korvel/component/Client.h"

namespace Korvel::Component {

// What the registry hands out for the interface id "Client": it shares one
// client among all users of the same server and lists every client it makes.
class IClientFactoryWrap : public IClient::IFactory
{
public:
    explicit IClientFactoryWrap(IFactoryUnknown* original);

    const char* className() override;
    // A pinned client, marked in use, with one reference for the caller; a
    // live client of the same server is shared instead (unless "Local").
    IClient* create(const ServerInfo& info) override;
    // An unpinned client, not in use, with two references: the lookup drops
    // one when the client first serves an interface.
    IClient* createForLookup(const ServerInfo& info);
    // No reference taken.
    IClient* findClient(int id);

private:
    IClient* createListed(const ServerInfo& info, bool forLookup);

    IClient::IFactory* m_original;
};

} // namespace Korvel::Component
