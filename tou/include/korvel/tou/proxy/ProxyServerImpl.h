#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/proxy/P2PStat.h"
#include "korvel/tou/channel/ProxyChannelServer.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"
#include "korvel/tou/channel/ProxyServerConfig.h"

namespace Korvel::Tou {

class CLinkThroughServer;

// The device-side proxy: logs the device in through its link server, turns
// every link a client establishes into a channel server whose sessions
// connect to ports on this host, drops dead channel servers once a second,
// and pairs two channel servers when a client moves a channel to a new link.
class CProxyServerImpl
{
public:
    static constexpr uint64_t kLongTaskMs = 1000;

    // The last two arguments are not used.
    CProxyServerImpl(const char* serverAddress, unsigned short serverPort, const char* passwordKey,
                     const char* deviceId, const char* reserved1 = nullptr, int reserved2 = 0);
    ~CProxyServerImpl();

    CProxyServerImpl(const CProxyServerImpl&) = delete;
    CProxyServerImpl& operator=(const CProxyServerImpl&) = delete;

    bool setProxyOption(unsigned int option, int value);
    int getProxyOption(unsigned int option);
    // 0 Unauthorized, 1 Forbidden, 2 Offline, 3 Online.
    int getState();
    bool setDeviceInfo(const char* info);
    void setLogLevel(int level);
    void queryAllStat(Memory::TSharedPtr<P2PStat>& out);
    void getLinkStats(std::vector<LinkStat>& out);

    void onLinkThroughNotify(int result, LinkThroughInfo* info, int linkType);
    bool onPtcpChannelSwitch(uint32_t id1, uint32_t id2);
    void onEventDriverTick();
    void longTimeTaskDeal();
    void longTimeTaskDeal(uint64_t now);

    size_t getChannelServerCount();
    CLinkThroughServer* getLinkServer() { return m_linkServer; }

    // A server that neither logs in nor accepts links, for work on the
    // channel-server list alone: no signalling, no LAN port.
    struct WithoutLinkServer
    {
    };
    explicit CProxyServerImpl(WithoutLinkServer);
    void addChannelServer(const Memory::TSharedPtr<CProxyChannelServer>& server);

private:
    CLinkThroughServer* m_linkServer;
    Infra::CMutex m_lock;
    std::list<Memory::TSharedPtr<CProxyChannelServer>> m_channelServers;
    Memory::TSharedPtr<CProxyEventDriver> m_eventDriver;
    std::atomic<uint64_t> m_lastLongTaskTime;
    Memory::TSharedPtr<CProxyServerConfig> m_options;
};

} // namespace Korvel::Tou
