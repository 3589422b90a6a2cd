#pragma once

// Links for the proxy core without signalling: each link asked for gets a
// device end (a channel server on its own loopback UDP socket) and a client
// socket paired with it. All device ends of one source are ticked by one
// event driver and pair up for a link switch as a device's proxy server does.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/infra/Time.h"
#include "korvel/memory/Packet.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/LinkSource.h"
#include "korvel/tou/channel/ProxyChannelServer.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"
#include "korvel/tou/channel/ProxyServerConfig.h"

namespace Korvel::Tou::Testing {

// What the next link asked for does.
enum class LinkPlan
{
    link,    // succeeds at the first question
    fail,    // fails at the first question
    pending, // never answers
    silent,  // succeeds, but no device answers on the link
    refuse,  // no attempt can be made: the proxy client refuses the port at once
};

// Installs itself as the link source for its lifetime.
class LoopbackLinks
{
public:
    using ServerPtr = Memory::TSharedPtr<CProxyChannelServer>;

    LoopbackLinks() : m_options(new CProxyServerConfig)
    {
        m_lastLongTask = Infra::monotonicMilliseconds();
        m_driver.reset(new CProxyEventDriver(CProxyEventDriver::Tick(&LoopbackLinks::tick, this)));
        setLinkSourceFactory([this](const LinkRequest& request) { return create(request); });
    }
    ~LoopbackLinks()
    {
        setLinkSourceFactory(LinkSourceFactory());
        m_driver->stopThread();
        std::vector<ServerPtr> servers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            servers.swap(m_servers);
        }
    }
    void setPlan(LinkPlan plan) { m_plan = plan; }
    // For the links a switch asks for (direct only).
    void setSwitchPlan(LinkPlan plan) { m_switchPlan = plan; }
    void setLinkType(int linkType) { m_linkType = linkType; }
    // Puts a hop between the two ends, as a relay agent is: given the client's
    // and the device's ports it gives the port both send to.
    void setHop(std::function<uint16_t(uint16_t clientPort, uint16_t devicePort)> hop)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hop = std::move(hop);
    }
    void setPeerVersion(const char* version)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_peerVersion = version;
    }
    // Off: the device refuses to pair its channels, so a switch can only
    // fall back to the relay.
    void setPairing(bool on) { m_pairing = on; }
    int asked() const { return m_asked.load(); }
    int switchAsked() const { return m_switchAsked.load(); }
    ServerPtr device(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_servers.size() ? m_servers[index] : ServerPtr();
    }
    size_t deviceCount()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_servers.size();
    }
    bool connected(size_t index)
    {
        ServerPtr server = device(index);
        return server && server->getState() == CProxyChannel::stateConnSuccess;
    }
    // Ends the channel from the device's side, as a device that goes away does.
    void sendDisconnect(size_t index)
    {
        ServerPtr server = device(index);
        Memory::CPacket packet(12);
        std::memset(packet.getBuffer(), 0, 12);
        packet.getBuffer()[0] = 0x10 | touTypeDisconnect;
        if (server) {
            server->sendData(packet);
        }
    }

private:
    class Source : public ILinkSource
    {
    public:
        Source(LinkPlan plan, const LinkThroughInfo& info, int linkType)
            : m_plan(plan), m_info(info), m_linkType(linkType)
        {
        }
        int getLinkResult(LinkThroughInfo& out, int& linkType) override
        {
            switch (m_plan) {
            case LinkPlan::link:
            case LinkPlan::silent:
                out = m_info;
                linkType = m_linkType;
                return 1;
            case LinkPlan::fail:
                out.localPort = m_info.localPort;
                return 2;
            default:
                return 0;
            }
        }

    private:
        LinkPlan m_plan;
        LinkThroughInfo m_info;
        int m_linkType;
    };

    std::shared_ptr<ILinkSource> create(const LinkRequest& request)
    {
        const LinkPlan plan = request.directOnly ? m_switchPlan.load() : m_plan.load();
        const int linkType = request.directOnly ? int(kLinkP2P) : m_linkType.load();
        ++(request.directOnly ? m_switchAsked : m_asked);
        if (plan == LinkPlan::refuse) {
            return nullptr;
        }
        LinkThroughInfo info;
        info.deviceId = request.deviceId;
        info.localPort = request.localPort;
        info.mediaType = request.mediaType;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            info.peerVersion = m_peerVersion;
        }
        if (plan == LinkPlan::silent) {
            uint16_t clientPort = 0;
            uint16_t devicePort = 0;
            info.socket = boundLoopbackUdp(clientPort);
            // Bound so that nothing else answers, and never read.
            Memory::TSharedPtr<NATTraver::Socket> deviceSocket = boundLoopbackUdp(devicePort);
            fillConnection(info.connection, clientPort, devicePort);
            std::lock_guard<std::mutex> guard(m_lock);
            m_silentSockets.push_back(deviceSocket);
        } else if (plan == LinkPlan::link) {
            uint16_t clientPort = 0;
            uint16_t devicePort = 0;
            info.socket = boundLoopbackUdp(clientPort);
            Memory::TSharedPtr<NATTraver::Socket> deviceSocket = boundLoopbackUdp(devicePort);
            uint16_t clientTarget = devicePort;
            uint16_t deviceTarget = clientPort;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_hop) {
                    clientTarget = deviceTarget = m_hop(clientPort, devicePort);
                }
            }
            fillConnection(info.connection, clientPort, clientTarget);
            NATTraver::ConnectionInfo deviceSide{};
            fillConnection(deviceSide, devicePort, deviceTarget);
            ServerPtr server(
                new CProxyChannelServer(request.deviceId, deviceSocket, deviceSide, 0, m_options, linkType,
                                        CProxyChannelServer::SwitchHandler(&LoopbackLinks::pair, this)));
            std::lock_guard<std::mutex> guard(m_lock);
            m_servers.push_back(server);
        }
        return std::make_shared<Source>(plan, info, linkType);
    }

    // The device's pairing: the channel whose stream the resume names and
    // the channel that received it exchange their streams.
    bool pair(uint32_t named, uint32_t receiving)
    {
        if (named == receiving || !m_pairing) {
            return false;
        }
        ServerPtr first;
        ServerPtr second;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const ServerPtr& server : m_servers) {
                const uint32_t id = server->getPtcpChannelId();
                if (id == 0) {
                    continue;
                }
                if (!first && id == named) {
                    first = server;
                } else if (!second && id == receiving) {
                    second = server;
                }
            }
        }
        if (!first || !second) {
            return false;
        }
        first->setSwitchChannelId(receiving);
        second->setSwitchChannelId(named);
        return true;
    }

    void tick()
    {
        std::vector<ServerPtr> servers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            servers = m_servers;
        }
        const uint64_t now = Infra::monotonicMilliseconds();
        const bool longTask = now >= m_lastLongTask + 1000;
        if (longTask) {
            m_lastLongTask = now;
        }
        for (const ServerPtr& server : servers) {
            server->heartbeat();
            if (longTask) {
                server->longTimeTaskDeal(now);
            }
        }
    }

    Memory::TSharedPtr<CProxyServerConfig> m_options;
    std::atomic<LinkPlan> m_plan{LinkPlan::link};
    std::atomic<LinkPlan> m_switchPlan{LinkPlan::pending};
    std::atomic<int> m_linkType{kLinkP2P};
    std::atomic<bool> m_pairing{true};
    std::atomic<int> m_asked{0};
    std::atomic<int> m_switchAsked{0};
    std::mutex m_lock;
    std::string m_peerVersion = "5.0.0";
    std::function<uint16_t(uint16_t, uint16_t)> m_hop;
    std::vector<ServerPtr> m_servers;
    std::vector<Memory::TSharedPtr<NATTraver::Socket>> m_silentSockets;
    uint64_t m_lastLongTask = 0;
    std::unique_ptr<CProxyEventDriver> m_driver;
};

} // namespace Korvel::Tou::Testing
