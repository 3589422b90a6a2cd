#pragma once

#include <atomic>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/tou/p2psdk/P2PClient.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PDevice.h"
#include "korvel/tou/p2psdk/LockedQueue.h"
#include "korvel/tou/p2psdk/P2PRequest.h"
#include "korvel/tou/p2psdk/Notify.h"

namespace Korvel::Tou {

class CProxyServerConfig;

// One signalling endpoint of the tunnel with a stable owner for it: in the
// client role a signalling client that probes the server and devices, in the
// device role a signalling device that logs in and receives requests. Events
// become the state; received requests and answers wait in two queues.
class CProxyP2PClient : public INotify
{
public:
    enum Role
    {
        roleDevice = 0,
        roleClient = 1,
    };

    // The p2p client states.
    enum State
    {
        stateInit = 0,
        stateConfig = 1,
        stateOffLine = 2,
        stateLogin = 3,
        stateUnauthorized = 4,
        stateForbidden = 5,
        stateOnline = 6,
    };

    // Polls of the destroy event before the destructor gives up waiting.
    static constexpr int kDestroyWaitPolls = 6000;
    static constexpr unsigned kDestroyWaitPollMs = 10;

    explicit CProxyP2PClient(int role);
    // Closes the signalling objects (each reports its destroy event within
    // that call and frees itself); a holder that never made one goes at once.
    ~CProxyP2PClient() override;

    CProxyP2PClient(const CProxyP2PClient&) = delete;
    CProxyP2PClient& operator=(const CProxyP2PClient&) = delete;

    // Client role: makes the signalling client and is Online at once, without
    // asking the server. False when a client exists or cannot be made.
    bool startClient(const P2PConfig& config);
    // Device role: makes the signalling device for deviceId; state Config.
    bool startDevice(const P2PConfig& config, const char* deviceId,
                     const Memory::TSharedPtr<CProxyServerConfig>& options);
    // Device role, not Online: the device logs in; state Login.
    bool login();
    // Device role: the device stops; state OffLine.
    bool logout();
    // Device role: the device's answer to a request (no socket and no peer:
    // through the server; else on that socket to peer).
    bool sendResponse(const P2PResponse& response, const Memory::TSharedPtr<NATTraver::Socket>& socket,
                      const NATTraver::Address* peer);
    // A bodiless answer through the server.
    bool sendResponse(int seq, int status, const char* reason);
    bool setDeviceInfo(const char* info);

    // Client role.
    bool isServerOnline(unsigned int timeoutMs);
    // Client role, Online.
    bool isDeviceOnline(const char* deviceId, unsigned int timeoutMs);
    bool getDeviceInfo(const char* deviceId, int length, char* buffer, unsigned int timeoutMs);
    // Client role, Online: sends signed; true whatever the sender reports.
    bool sendRequest(P2PRequest& request);

    int getState();
    void setState(int state);
    int getRole() const { return m_role; }
    // A copy of the configuration, taken under the state lock.
    P2PConfig getConfig();
    void getConfig(P2PConfig& out);

    void onEvent(int event) override;
    void onRequest(const P2PRequest& request) override;
    void onResponse(const P2PResponse& response) override;

    bool popRequest(P2PRequest& out);
    bool popResponse(P2PResponse& out);

private:
    const int m_role;
    // Held by startDevice alone, never by a callback.
    Infra::CMutex m_startLock;
    Infra::CMutex m_stateLock;
    int m_state;
    Memory::TSharedPtr<IP2PDevice> m_device;
    Memory::TSharedPtr<IP2PClient> m_client;
    // Guarded by m_stateLock.
    P2PConfig m_config;
    TLockedQueue<P2PRequest> m_requests;
    TLockedQueue<P2PResponse> m_responses;
    // Written by the signalling object's thread, read by the destructor.
    std::atomic<bool> m_destroyed;
    // Whether a signalling object was ever made, so a destroy event is due.
    bool m_started;
};

} // namespace Korvel::Tou
