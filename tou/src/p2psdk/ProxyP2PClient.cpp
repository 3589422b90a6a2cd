#include "korvel/tou/p2psdk/ProxyP2PClient.h"

#include <korvel/infra/Thread.h>
#include <korvel/nattraver/Log.h>

namespace Korvel::Tou {

using NATTraver::logLevelTrace;

CProxyP2PClient::CProxyP2PClient(int role)
    : m_role(role), m_state(stateInit), m_destroyed(false), m_started(false)
{
}

CProxyP2PClient::~CProxyP2PClient()
{
    // Each deleter closes its object, which reports the destroy event and frees
    // itself within the call; after close no callback of it can come.
    m_client.reset();
    m_device.reset();
    if (m_started) {
        for (int poll = 0; poll < kDestroyWaitPolls && !m_destroyed; ++poll) {
            Infra::CThread::sleep(kDestroyWaitPollMs);
        }
    }
    KORVEL_NAT_LOG(logLevelTrace, "CProxyP2PClient::~CProxyP2PClient() this:[%p]!\n",
                   static_cast<void*>(this));
}

bool CProxyP2PClient::startClient(const P2PConfig& config)
{
    Infra::CMutexGuard guard(m_stateLock);
    if (m_client) {
        return false;
    }
    IP2PClient* client = createP2PClient(this);
    if (client == nullptr) {
        return false;
    }
    m_config = config;
    m_client = Memory::TSharedPtr<IP2PClient>(client, P2PDeleter<IP2PClient>());
    m_started = true;
    m_state = stateOnline;
    return true;
}

bool CProxyP2PClient::startDevice(const P2PConfig& config, const char* deviceId,
                                  const Memory::TSharedPtr<CProxyServerConfig>& options)
{
    // The device is made outside the state lock: its constructor registers
    // with the udp client thread, whose pass holds that thread's task lock
    // while the device's timer reports events into this holder under the
    // state lock. The start lock keeps two starts apart.
    Infra::CMutexGuard start(m_startLock);
    {
        Infra::CMutexGuard guard(m_stateLock);
        if (m_device || deviceId == nullptr) {
            return false;
        }
    }
    IP2PDevice* device = createP2PDevice(deviceId, this, options);
    if (device == nullptr) {
        return false;
    }
    Infra::CMutexGuard guard(m_stateLock);
    m_config = config;
    m_device = Memory::TSharedPtr<IP2PDevice>(device, P2PDeleter<IP2PDevice>());
    m_started = true;
    m_state = stateConfig;
    return true;
}

bool CProxyP2PClient::login()
{
    Infra::CMutexGuard guard(m_stateLock);
    if (m_role != roleDevice || m_state == stateOnline || !m_device) {
        return false;
    }
    m_device->start(m_config);
    m_state = stateLogin;
    return true;
}

bool CProxyP2PClient::logout()
{
    Infra::CMutexGuard guard(m_stateLock);
    if (m_role != roleDevice || !m_device) {
        return false;
    }
    m_device->stop();
    m_state = stateOffLine;
    return true;
}

bool CProxyP2PClient::sendResponse(const P2PResponse& response,
                                   const Memory::TSharedPtr<NATTraver::Socket>& socket,
                                   const NATTraver::Address* peer)
{
    if (m_role != roleDevice || !m_device) {
        return false;
    }
    return m_device->sendResponse(response, socket, peer);
}

bool CProxyP2PClient::sendResponse(int seq, int status, const char* reason)
{
    P2PResponse response;
    response.seq = seq;
    response.status = status;
    response.reason = reason != nullptr ? reason : "";
    return sendResponse(response, Memory::TSharedPtr<NATTraver::Socket>(), nullptr);
}

bool CProxyP2PClient::setDeviceInfo(const char* info)
{
    return m_device ? m_device->setDeviceInfo(info) : false;
}

bool CProxyP2PClient::isServerOnline(unsigned int timeoutMs)
{
    if (m_role != roleClient || !m_client) {
        return false;
    }
    return m_client->isServerOnline(getConfig(), static_cast<int>(timeoutMs));
}

bool CProxyP2PClient::isDeviceOnline(const char* deviceId, unsigned int timeoutMs)
{
    if (m_role != roleClient || getState() != stateOnline || !m_client) {
        return false;
    }
    return m_client->isDeviceOnline(getConfig(), deviceId, static_cast<int>(timeoutMs));
}

bool CProxyP2PClient::getDeviceInfo(const char* deviceId, int length, char* buffer, unsigned int timeoutMs)
{
    if (!m_client) {
        return false;
    }
    return m_client->getDeviceInfo(getConfig(), deviceId, length, buffer, static_cast<int>(timeoutMs));
}

bool CProxyP2PClient::sendRequest(P2PRequest& request)
{
    if (m_role != roleClient || getState() != stateOnline || !m_client) {
        return false;
    }
    m_client->sendRequest(getConfig(), request, true);
    return true;
}

int CProxyP2PClient::getState()
{
    Infra::CMutexGuard guard(m_stateLock);
    return m_state;
}

void CProxyP2PClient::setState(int state)
{
    Infra::CMutexGuard guard(m_stateLock);
    m_state = state;
}

P2PConfig CProxyP2PClient::getConfig()
{
    Infra::CMutexGuard guard(m_stateLock);
    return m_config;
}

void CProxyP2PClient::getConfig(P2PConfig& out)
{
    out = getConfig();
}

void CProxyP2PClient::onEvent(int event)
{
    if (event == 0) {
        KORVEL_NAT_LOG(logLevelTrace, "p2p client event destory! this[%p]\n", static_cast<void*>(this));
        m_destroyed = true;
        return;
    }
    int state = stateInit;
    switch (event) {
    case 1:
        state = stateOnline;
        break;
    case 2:
        state = stateOffLine;
        break;
    case 3:
        state = stateUnauthorized;
        break;
    case 4:
        state = stateForbidden;
        break;
    default:
        break;
    }
    setState(state);
}

void CProxyP2PClient::onRequest(const P2PRequest& request)
{
    m_requests.push(request);
}

void CProxyP2PClient::onResponse(const P2PResponse& response)
{
    m_responses.push(response);
}

bool CProxyP2PClient::popRequest(P2PRequest& out)
{
    return m_requests.pop(out);
}

bool CProxyP2PClient::popResponse(P2PResponse& out)
{
    return m_responses.pop(out);
}

} // namespace Korvel::Tou
