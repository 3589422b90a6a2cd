#include "korvel/nattraver/stunclient/StunClient.h"

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "korvel/infra/Assert.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::NATTraver {

CStunClient::CFactory& CStunClient::CFactory::instance()
{
    static CFactory factory;
    return factory;
}

CStunClient::CFactory::CFactory()
{
    enrollFactory(IStunClient::interfaceId());
}

CStunClient::CFactory::~CFactory()
{
    withdrawFactory(IStunClient::interfaceId());
}

const char* CStunClient::CFactory::className()
{
    return "Local";
}

IStunClient* CStunClient::CFactory::create()
{
    return new CStunClient();
}

CStunClient::CStunClient()
    : m_server(), m_port(0), m_async(false), m_timeoutMs(0), m_userData(nullptr), m_invert(false), m_result(),
      m_link(new CSCLink()), m_state(stateIdle), m_lastSend(0), m_start(0), m_sentAny(false), m_sentIds(),
      m_sentIdCount(0), m_driver(new CNATEventDriver())
{
}

CStunClient::~CStunClient()
{
    // The handler runs on the driver's thread with the state still set: a handler that drops the
    // last reference would wait here for its own report for ever.
    KORVEL_ASSERT_MSG(m_driver->threadId() != Infra::currentThreadId(),
                      "destroyed by its own result handler");
    // A binding on the driver's thread still uses this object; let it report first.
    while (getState() >= stateBinding) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_driver->stop();
    KORVEL_NAT_LOG(3, "CStunClient::~CStunClient()[%p] !!!\n", static_cast<void*>(this));
}

void CStunClient::destroy()
{
    delete this;
}

Infra::CModuleVersion CStunClient::version()
{
    return Infra::CModuleVersion("StunClient", 1, 1, 1, "$Version$", "Jun 21 2016");
}

int CStunClient::getState()
{
    Infra::CMutexGuard guard(m_mutex);
    return m_state;
}

void CStunClient::setState(int state)
{
    Infra::CMutexGuard guard(m_mutex);
    m_state = state;
}

bool CStunClient::setConfig(const StunClientConfig* config)
{
    if (getState() >= stateBinding) {
        KORVEL_NAT_LOG(1, "StunClient is on binding!\n");
        return false;
    }
    if (config == nullptr) {
        return false;
    }
    Infra::CMutexGuard guard(m_mutex);
    if (config->socket == 0) {
        KORVEL_NAT_LOG(1, "CStunClient::setConfig fd is error!\n");
        return false;
    }
    // The caller's text need not be terminated: take at most 127 characters.
    char server[sizeof(m_server)] = {};
    std::memcpy(server, config->server, sizeof(server) - 1);
    Address serverAddress;
    if (!serverAddress.setIp(server) || serverAddress.isUnspecified()) {
        // An unresolved address is the any-address, which Linux delivers to this host: a local
        // server would then answer with a wrong mapping.
        KORVEL_NAT_LOG(1, "CStunClient::setConfig server [%s] not resolved!\n", server);
        return false;
    }
    serverAddress.setPort(static_cast<uint16_t>(config->port & 0xFFFF));

    Memory::TSharedPtr<Socket> socket(new Socket(config->socket, false));
    socket->setConnected(true);
    m_socket = socket;
    std::memcpy(m_server, server, sizeof(m_server));
    m_port = config->port & 0xFFFF;
    m_serverAddress = serverAddress;
    m_async = config->async;
    m_timeoutMs = config->timeoutMs > kMaxTimeoutMs ? kMaxTimeoutMs : config->timeoutMs;
    m_handler = config->handler;
    m_userData = config->userData;
    m_invert = config->invert;
    m_state = stateConfigured;
    return true;
}

bool CStunClient::beginBinding(uint64_t now)
{
    Infra::CMutexGuard guard(m_mutex);
    if (m_state >= stateBinding) {
        KORVEL_NAT_LOG(2, "StunClient is on binding!\n");
        return false;
    }
    if (m_handler.empty()) {
        KORVEL_NAT_LOG(1, "CStunClient::sendBindingRequest NOT set Handler!\n");
        return false;
    }
    m_state = stateBinding;
    m_lastSend = 0;
    m_sentAny = false;
    m_sentIdCount = 0;
    m_start = now;
    return true;
}

bool CStunClient::sendBindingRequest()
{
    if (!beginBinding(Infra::monotonicMilliseconds())) {
        return false;
    }
    return m_async ? bindAsync() : bindSync();
}

bool CStunClient::bindAsync()
{
    {
        Infra::CMutexGuard guard(m_mutex);
        m_start = Infra::monotonicMilliseconds();
        m_state = stateBinding;
    }
    m_driver->attach(CNATEventDriver::EventProc(&CStunClient::heartbeat, this));
    m_driver->start();
    return true;
}

bool CStunClient::bindSync()
{
    bool succeeded = false;
    while (getState() != stateIdle) {
        heartbeat(Infra::monotonicMilliseconds());
        if (getState() == stateSuccess) {
            succeeded = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return succeeded;
}

bool CStunClient::heartbeat(uint64_t now)
{
    int state = getState();
    if (state == stateBinding) {
        // "now > base + x", never "now - base > x": the driver reads its clock before it takes
        // the procedure list, so a re-run binding can see a tick that predates its own start.
        {
            Infra::CMutexGuard guard(m_mutex);
            if (now > m_start + m_timeoutMs) {
                m_state = stateTimedOut;
            }
        }
        // The first request goes at the first tick whatever the clock reads; later ones once a
        // tenth of the limit has passed.
        if (!m_sentAny || now > m_lastSend + m_timeoutMs / 10) {
            m_lastSend = now;
            m_sentAny = true;
            sendMessage();
        }
        recvMessage();
        return true;
    }
    if (state == stateSuccess) {
        m_handler(1, &m_result, m_userData);
    } else if (state == stateSendError || state == stateTimedOut) {
        m_result.socket = m_socket ? m_socket->getFd() : -1;
        std::memset(m_result.host, 0, sizeof(m_result.host));
        std::strcpy(m_result.host, "0.0.0.0");
        m_handler(0, &m_result, m_userData);
    }
    setState(stateIdle);
    KORVEL_NAT_LOG(3, "CStunClient::~leave()[%p] !!!\n", static_cast<void*>(this));
    return false;
}

void CStunClient::sendMessage()
{
    CStunMSG msg;
    StunChunk* chunks = nullptr;
    int count = 0;
    int rc = -1;
    if (msg.createBindingRequest() == 0 &&
        msg.addSoftware(kSoftware, static_cast<unsigned>(std::strlen(kSoftware))) == 0 &&
        msg.toIOVec(&chunks, &count)) {
        uint8_t id[Stun::kTransactionIdSize];
        msg.getMessageId(id);
        // Remember the newest ids; the oldest fall out once the table is full.
        int slot = m_sentIdCount < kRememberedIds ? m_sentIdCount : kRememberedIds - 1;
        if (m_sentIdCount >= kRememberedIds) {
            std::memmove(m_sentIds[0], m_sentIds[1], sizeof(m_sentIds[0]) * (kRememberedIds - 1));
        } else {
            ++m_sentIdCount;
        }
        std::memcpy(m_sentIds[slot], id, sizeof(id));
        rc = m_link->sendMessage(chunks, count, m_serverAddress, m_socket, m_invert);
    }
    if (rc < 0) {
        KORVEL_NAT_LOG(1, "CStunClient::sendBindingRequest: send error!\n");
        setState(stateSendError);
    }
}

void CStunClient::setDatagramSink(const CSCLink::DatagramSink& sink)
{
    m_link->setSink(sink);
}

void CStunClient::recvMessage()
{
    if (m_link->hasSink()) {
        return; // answers come through onDatagram
    }
    uint8_t buffer[CSCLink::kDatagramSize];
    // Anyone may send to this socket: a flood must not keep the tick from returning, or the
    // time limit would never be looked at. What is left waits for the next tick.
    for (int i = 0; i < kMaxDatagramsPerTick; ++i) {
        Address from;
        int n = m_socket->recvFrom(reinterpret_cast<char*>(buffer), sizeof(buffer), from, 0);
        if (n < 1) {
            return;
        }
        dealDatagram(buffer, n, from);
    }
}

void CStunClient::onDatagram(const uint8_t* data, int len, const Address& from)
{
    if (data == nullptr || len < 1 || len > CSCLink::kDatagramSize) {
        return;
    }
    uint8_t buffer[CSCLink::kDatagramSize];
    std::memcpy(buffer, data, static_cast<size_t>(len));
    dealDatagram(buffer, len, from);
}

void CStunClient::dealDatagram(uint8_t* buffer, int len, const Address& from)
{
    if (m_invert) {
        CStunMSG::invertBytes(buffer, len);
    }
    CStunMSG msg;
    if (msg.parse(buffer, static_cast<unsigned>(len)) == 0) {
        dealResponse(msg, from);
    }
}

bool CStunClient::isOwnRequest(const uint8_t id[Stun::kTransactionIdSize]) const
{
    for (int i = 0; i < m_sentIdCount; ++i) {
        if (std::memcmp(m_sentIds[i], id, Stun::kTransactionIdSize) == 0) {
            return true;
        }
    }
    return false;
}

void CStunClient::dealResponse(CStunMSG& msg, const Address& from)
{
    if (msg.getType() != Stun::kBindingResponse || msg.getAttributes().mappedAddress == nullptr) {
        return;
    }
    // Only an answer to a request of this binding, from the server asked: a late answer to an
    // earlier binding on the same socket, or a stranger's datagram, must not set the mapping.
    uint8_t id[Stun::kTransactionIdSize];
    if (msg.getMessageId(id) != 0 || !isOwnRequest(id) || !(from == m_serverAddress)) {
        return;
    }
    if (m_link->dealMappedAddress(msg.getAttributes(), &m_result, m_socket) == 0) {
        setState(stateSuccess);
    }
}

} // namespace Korvel::NATTraver
