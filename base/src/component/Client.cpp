#include "korvel/component/Client.h"

#include "ClientInternal.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/ThreadSlot.h"

#include <cstdint>
#include <cstring>

namespace Korvel::Component {

namespace {

const uint64_t kIdleMs = 300000;

std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

Infra::CThreadSlot& clientIdSlot()
{
    static Infra::CThreadSlot* const slot = new Infra::CThreadSlot;
    return *slot;
}

struct ClientClock
{
    Infra::CMutex lock;
    Infra::TFunction0<uint64_t> now;
};

ClientClock& clientClock()
{
    static ClientClock* const clock = new ClientClock;
    return *clock;
}

void storeServerInfo(StoredServerInfo& out, const ServerInfo& in)
{
    out.address = textOf(in.address);
    out.port = in.port;
    out.userName = textOf(in.userName);
    out.password = textOf(in.password);
    out.serviceName = textOf(in.serviceName);
    out.protocol = in.protocol;
    out.encryption = in.encryption;
    out.deviceId = textOf(in.deviceId);
    out.deviceType = textOf(in.deviceType);
    out.domain = textOf(in.domain);
    out.description = textOf(in.description);
    out.channel = in.channel;
    out.proxyAddress = textOf(in.proxyAddress);
    out.proxyType = in.proxyType;
    out.proxyPort = in.proxyPort;
    out.timeoutMs = in.timeoutMs;
    out.proxyUserName = textOf(in.proxyUserName);
    out.proxyPassword = textOf(in.proxyPassword);
    out.comment = textOf(in.comment);
}

// Fields 11, 16 and 19 do not tell servers apart.
bool sameServer(const StoredServerInfo& a, const ServerInfo& b)
{
    return a.address == orEmpty(b.address) && a.port == b.port && a.userName == orEmpty(b.userName) &&
           a.password == orEmpty(b.password) && a.serviceName == orEmpty(b.serviceName) &&
           a.protocol == b.protocol && a.encryption == b.encryption && a.deviceId == orEmpty(b.deviceId) &&
           a.deviceType == orEmpty(b.deviceType) && a.domain == orEmpty(b.domain) && a.channel == b.channel &&
           a.proxyAddress == orEmpty(b.proxyAddress) && a.proxyType == b.proxyType &&
           a.proxyPort == b.proxyPort && a.proxyUserName == orEmpty(b.proxyUserName) &&
           a.proxyPassword == orEmpty(b.proxyPassword);
}

} // namespace

ClientInternal* clientInternalOf(IClient* client)
{
    KORVEL_ASSERT(client != NULL && client->m_internal != NULL);
    return client->m_internal;
}

IClient::IClient() : m_internal(nullptr) {}

IClient::~IClient()
{
    delete m_internal;
}

bool IClient::reservedOperation1(void*)
{
    return refuseReservedOperation();
}

bool IClient::reservedOperation2(void*, void*)
{
    return refuseReservedOperation();
}

bool IClient::reservedOperation3(void*)
{
    return refuseReservedOperation();
}

bool IClient::reservedOperation4(void*)
{
    return refuseReservedOperation();
}

bool IClient::reservedOperation5()
{
    return refuseReservedOperation();
}

bool IClient::reservedOperation6(void*)
{
    return refuseReservedOperation();
}

bool IClient::attachStatusProc(const StatusProc& proc)
{
    KORVEL_ASSERT(m_internal);
    return m_internal->statusProcs.attach(proc, 0) > 0;
}

bool IClient::detachStatusProc(const StatusProc& proc)
{
    KORVEL_ASSERT(m_internal);
    return m_internal->statusProcs.detach(proc, false) >= 0;
}

bool IClient::getServerInfo(ServerInfo& out)
{
    KORVEL_ASSERT(m_internal);
    Infra::CMutexGuard guard(m_internal->lock);
    const StoredServerInfo& s = m_internal->server;
    if (s.userName.empty()) {
        Infra::printWarn("[%s:%d] this:%p tid:%d, userName of client is a null string!\n", __FILE__, __LINE__,
                         static_cast<void*>(this), Infra::currentThreadId());
    }
    out.address = s.address.c_str();
    out.port = s.port;
    out.userName = s.userName.c_str();
    out.password = s.password.c_str();
    out.serviceName = s.serviceName.c_str();
    out.protocol = s.protocol;
    out.encryption = s.encryption;
    out.deviceId = s.deviceId.c_str();
    out.deviceType = s.deviceType.c_str();
    out.domain = s.domain.c_str();
    out.description = s.description.c_str();
    out.channel = s.channel;
    out.proxyAddress = s.proxyAddress.c_str();
    out.proxyType = s.proxyType;
    out.proxyPort = s.proxyPort;
    out.timeoutMs = s.timeoutMs;
    out.proxyUserName = s.proxyUserName.c_str();
    out.proxyPassword = s.proxyPassword.c_str();
    out.comment = s.comment.c_str();
    return true;
}

bool IClient::saveUserName(const char* name)
{
    KORVEL_ASSERT(m_internal);
    Infra::CMutexGuard guard(m_internal->lock);
    if (!m_internal->userNameSaved.load()) {
        m_internal->server.userName = textOf(name);
        m_internal->userNameSaved.store(true);
    } else {
        Infra::printWarn("[%s:%d] this:%p tid:%d, username of client has already saved.\n", __FILE__, __LINE__,
                         static_cast<void*>(this), Infra::currentThreadId());
    }
    return true;
}

bool IClient::getLoginTime(Infra::CTime& out)
{
    KORVEL_ASSERT(m_internal);
    Infra::CMutexGuard guard(m_internal->lock);
    out = m_internal->loginTime;
    return true;
}

void IClient::setCustomData(void* data)
{
    KORVEL_ASSERT(m_internal);
    m_internal->customData.store(data);
}

void* IClient::getCustomData()
{
    KORVEL_ASSERT(m_internal);
    return m_internal->customData.load();
}

bool IClient::abort(int reason)
{
    KORVEL_ASSERT(m_internal);
    // The procedures may drop their own references: this one keeps the client
    // alive until abort is done with it.
    addRefComponent(this);
    TComPtr<IClient> self(this, nullptr, comPtrClaimed);
    ClassID classId = {m_internal->className.c_str()};
    m_internal->statusProcs.invoke(m_internal->customData.load(), classId, self, statusAborted, reason);
    return logout();
}

void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& info, bool pinned)
{
    KORVEL_ASSERT(client != NULL && client->m_internal == NULL);
    ClientInternal* internal = new ClientInternal;
    internal->className = textOf(classId.className);
    storeServerInfo(internal->server, info);
    internal->pinned = pinned;
    internal->lastUseMs.store(clientClockNow());
    client->m_internal = internal;
}

bool clientLogin(IClient* client)
{
    ClientInternal* internal = clientInternalOf(client);
    internal->lastUseMs.store(clientClockNow());
    if (!client->login()) {
        return false;
    }
    {
        Infra::CMutexGuard guard(internal->lock);
        internal->loginTime = Infra::CTime::localNow();
    }
    internal->state.store(1);
    return true;
}

bool clientUpdateBroken(IClient* client)
{
    ClientInternal* internal = clientInternalOf(client);
    internal->lastUseMs.store(clientClockNow());
    if (!client->checkBroken()) {
        return false;
    }
    internal->state.store(2);
    return true;
}

bool clientIsCreated(IClient* client)
{
    return clientInternalOf(client)->state.load() == 0;
}

bool clientIsLogined(IClient* client)
{
    return clientInternalOf(client)->state.load() == 1;
}

bool clientIsBroken(IClient* client)
{
    return clientInternalOf(client)->state.load() == 2;
}

bool clientIsSameAs(IClient* client, const ClassID& classId, int id)
{
    ClientInternal* internal = clientInternalOf(client);
    if (internal->className != orEmpty(classId.className)) {
        return false;
    }
    long clientId = -1;
    client->getClientId(clientId);
    return clientId == id;
}

bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& info)
{
    ClientInternal* internal = clientInternalOf(client);
    const char* name = orEmpty(classId.className);
    const char* dot = strchr(name, '.');
    size_t n = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    if (internal->className.compare(0, n, name, n) != 0 || internal->className.size() < n) {
        return false;
    }
    Infra::CMutexGuard guard(internal->lock);
    return sameServer(internal->server, info);
}

bool clientIsIdle(IClient* client)
{
    ClientInternal* internal = clientInternalOf(client);
    if (internal->state.load() != 0 || internal->pinned) {
        return false;
    }
    uint64_t now = clientClockNow();
    uint64_t lastUse = internal->lastUseMs.load();
    return now > lastUse && now - lastUse > kIdleMs;
}

long clientGetAndMarkUsing(IClient* client)
{
    return clientInternalOf(client)->inUse.exchange(1);
}

void markClientUsing(IClient* client)
{
    if (client == nullptr) {
        return;
    }
    if (clientGetAndMarkUsing(client) == 0) {
        releaseComponent(client);
    }
}

bool setThreadClientId(IClient* client)
{
    if (client == nullptr) {
        return false;
    }
    long id = -1;
    client->getClientId(id);
    return clientIdSlot().set(reinterpret_cast<const void*>(static_cast<intptr_t>(id)));
}

long getThreadClientId()
{
    void* value = nullptr;
    if (!clientIdSlot().get(&value)) {
        return 0;
    }
    return static_cast<long>(reinterpret_cast<intptr_t>(value));
}

void setClientClock(const Infra::TFunction0<uint64_t>& clock)
{
    ClientClock& c = clientClock();
    Infra::CMutexGuard guard(c.lock);
    c.now = clock;
}

uint64_t clientClockNow()
{
    ClientClock& c = clientClock();
    Infra::TFunction0<uint64_t> now;
    {
        Infra::CMutexGuard guard(c.lock);
        now = c.now;
    }
    return now.empty() ? Infra::monotonicMilliseconds() : now();
}

namespace Detail {

int addRefClient(IClient* client)
{
    return addRefComponent(client);
}

int releaseClient(IClient* client)
{
    return releaseComponent(client);
}

} // namespace Detail

} // namespace Korvel::Component
