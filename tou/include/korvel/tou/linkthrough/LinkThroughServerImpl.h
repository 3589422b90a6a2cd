#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/StunClientConfig.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

class CProxyP2PClient;
class CProxyServerConfig;
class CP2PLinkThroughServer;

// The device's link server: a device-role signalling holder logged in to the
// server, and the thread "Link Through Server" that takes the clients'
// p2p-channel, relay-channel and local-channel requests, answers each with a
// link object and steps those links until they finish. A finished link goes
// to the result handler on this thread.
class CLinkThroughServerImpl : public Infra::CThread
{
public:
    static constexpr unsigned kStepMs = 10;
    // LAN requests are unsigned: a repeat from one sender within this time
    // makes no second link, and no more than this many LAN links run at once.
    static constexpr uint64_t kLocalRepeatMs = 20000;
    static constexpr size_t kMaxLocalLinks = 8;

    CLinkThroughServerImpl(const char* serverAddress, uint16_t serverPort, const char* passwordKey,
                           const char* deviceId, const LinkResultHandler& result,
                           const Memory::TSharedPtr<CProxyServerConfig>& options);
    ~CLinkThroughServerImpl() override;

    bool setProxyOption(unsigned int option, int value);
    int getProxyOption(unsigned int option);
    // The proxy state: 0 Unauthorized, 1 Forbidden, 2 Offline, 3 Online.
    int getState();
    int getLinkCount();
    bool setDeviceInfo(const char* info);

    const Memory::TSharedPtr<CProxyP2PClient>& getClient() const { return m_client; }

    // One pass of the thread: the received signalling, then every link's step.
    void dealP2PMessage();
    void stepLinks();

protected:
    void threadProc() override;

private:
    void onP2PChannelHandler(const P2PRequest& request);
    void onRelayChannelHandler(const P2PRequest& request);
    void onLocalChannelHandler(const P2PRequest& request);
    void addLink(const Memory::TSharedPtr<CP2PLinkThroughServer>& link);
    bool admitLocalRequest(const P2PRequest& request);

    std::atomic<int> m_proxyState;
    Memory::TSharedPtr<CProxyP2PClient> m_client;
    Infra::CMutex m_lock;
    std::list<Memory::TSharedPtr<CP2PLinkThroughServer>> m_links;
    LinkResultHandler m_result;
    P2PConfig m_config;
    NATTraver::StunClientConfig m_stunConfig;
    std::string m_deviceId;
    // Set by the owner's thread, read by this one when a link is made.
    std::atomic<bool> m_portGuess;
    // LAN senders ("ip:port") and when their last link was made; this thread only.
    std::map<std::string, uint64_t> m_localSenders;
};

} // namespace Korvel::Tou
