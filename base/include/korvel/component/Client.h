#pragma once

#include "korvel/component/ClassID.h"
#include "korvel/component/ComPtr.h"
#include "korvel/component/FactoryUnknown.h"
#include "korvel/component/ServerInfo.h"
#include "korvel/component/Unknown.h"
#include "korvel/infra/Function.h"
#include "korvel/infra/Time.h"

namespace Korvel::Component {

struct ClientInternal;

// A logged-in connection to a remote server through which components that do
// not live in this process are reached. Concrete clients come from factories
// enrolled under the interface id "Client"; the free functions below drive a
// client through its states: created, logined, broken.
class IClient : public IUnknown
{
public:
    enum Status
    {
        statusLogined = 0,
        statusBroken = 1,
        statusAborted = 2,
    };

    typedef Infra::TFunction5<void, void*, ClassID, TComPtr<IClient>, Status, int> StatusProc;

    class IFactory : public IFactoryUnknown
    {
    public:
        // A new client (count 1, creation reference unclaimed) or null.
        virtual IClient* create(const ServerInfo& info) = 0;
    };

    static const char* interfaceId() { return "Client"; }

    IClient();
    ~IClient() override;

    // True when the connection has broken.
    virtual bool checkBroken() = 0;
    virtual bool login() = 0;
    virtual bool logout() = 0;
    // Writes the client's numeric id; callers ignore the result.
    virtual bool getClientId(long& id) = 0;

    // Reserved for operations this system's clients do not have: each stores
    // 0x10030010 in the last-error slot and returns false.
    virtual bool reservedOperation1(void* argument);
    virtual bool reservedOperation2(void* first, void* second);
    virtual bool reservedOperation3(void* argument);
    virtual bool reservedOperation4(void* argument);
    virtual bool reservedOperation5();
    virtual bool reservedOperation6(void* argument);

    virtual bool attachStatusProc(const StatusProc& proc);
    virtual bool detachStatusProc(const StatusProc& proc);

    // Texts point into the client's own copies.
    bool getServerInfo(ServerInfo& out);
    // Only the first call stores a name.
    bool saveUserName(const char* name);
    bool getLoginTime(Infra::CTime& out);
    void setCustomData(void* data);
    void* getCustomData();
    // Tells the status procedures that the client was aborted, then logs out.
    bool abort(int reason);

private:
    friend ClientInternal* clientInternalOf(IClient* client);
    friend void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& info,
                                     bool pinned);

    ClientInternal* m_internal;
};

// Gives the client its bookkeeping record: state created, lastUse now.
void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& info, bool pinned);
// Logs in; on success the state becomes logined. Refreshes the last use either way.
bool clientLogin(IClient* client);
// Asks the client whether it broke; if so the state becomes broken.
bool clientUpdateBroken(IClient* client);
bool clientIsCreated(IClient* client);
bool clientIsLogined(IClient* client);
bool clientIsBroken(IClient* client);
// Same class name and the id that getClientId gives.
bool clientIsSameAs(IClient* client, const ClassID& classId, int id);
// The client class (the ClassID's name up to its first '.') begins the
// client's class name and every identifying server field is equal.
bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& info);
// Never logged in, not pinned and unused for more than 300000 ms.
bool clientIsIdle(IClient* client);
// Marks the client in use; returns whether it was before (0 or 1).
long clientGetAndMarkUsing(IClient* client);
// The first use of a client made for a lookup drops the lookup's extra reference.
void markClientUsing(IClient* client);
bool setThreadClientId(IClient* client);
long getThreadClientId();

// Replaces the millisecond clock of the client layer (idle times, last use);
// an empty function restores the monotonic clock. For tests that age clients.
void setClientClock(const Infra::TFunction0<uint64_t>& clock);
uint64_t clientClockNow();

} // namespace Korvel::Component
