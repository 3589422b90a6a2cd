#pragma once

// Links for the proxy core without signalling: each link asked for gets a
// device end (a channel server on its own loopback UDP socket) and a client
// socket paired with it. All device ends of one source are ticked by one
// event driver and pair up for a link switch as a device's proxy server does.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    absent,  // no source to ask: the link cannot even start, and the proxy client refuses the port at once
    // Succeed and connect; then the device's end of the link goes (its
    // stream resets the client's): once another channel of the device is
    // paused for a switch, before the device acknowledges the pause ...
    lostOnPause,
    // ... or when the client's resume arrives on it, before the device
    // pairs the two channels.
    lostOnResume,
};

// Installs itself as the link source for its lifetime.
class LoopbackLinks
{
public:
    using ServerPtr = Memory::TSharedPtr<CProxyChannelServer>;
    // Makes a device end's channel from the arguments of CProxyChannelServer's
    // constructor, so that a test can hold the device's event thread.
    using DeviceMaker = std::function<CProxyChannelServer*(
        const std::string& deviceId, const Memory::TSharedPtr<NATTraver::Socket>& socket,
        const NATTraver::ConnectionInfo& addresses, int mediaType,
        const Memory::TSharedPtr<CProxyServerConfig>& options, int linkType,
        const CProxyChannelServer::SwitchHandler& switchHandler)>;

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
    // For the device ends made from now on (a plain channel server unless set).
    void setDeviceMaker(DeviceMaker maker)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_deviceMaker = std::move(maker);
    }
    // Off: the device refuses to pair its channels, so a switch can only
    // fall back to the relay.
    void setPairing(bool on) { m_pairing = on; }
    // On: a device end whose channel ended goes at the next tick, as the
    // device's proxy server releases it (the indices of device() move then).
    void setReleaseDeadEnds(bool on) { m_releaseDeadEnds = on; }
    int asked() const { return m_asked.load(); }
    // Device ends of lost links that went as planned.
    int lostEnds() const { return m_lostEnds.load(); }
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
            case LinkPlan::lostOnPause:
            case LinkPlan::lostOnResume:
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
        if (plan == LinkPlan::absent) {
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
        } else if (plan != LinkPlan::fail && plan != LinkPlan::pending) {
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
            DeviceMaker maker;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                maker = m_deviceMaker;
            }
            const CProxyChannelServer::SwitchHandler pairing(&LoopbackLinks::pair, this);
            ServerPtr server(
                maker ? maker(request.deviceId, deviceSocket, deviceSide, 0, m_options, linkType, pairing)
                      : new CProxyChannelServer(request.deviceId, deviceSocket, deviceSide, 0, m_options,
                                                linkType, pairing));
            std::lock_guard<std::mutex> guard(m_lock);
            m_servers.push_back(server);
            if (plan == LinkPlan::lostOnPause || plan == LinkPlan::lostOnResume) {
                m_lostEnd = server;
                m_lostPlan = plan;
            }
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
            if (second && second == m_lostEnd && m_lostPlan == LinkPlan::lostOnResume) {
                m_resumeOnLostEnd = true;
                return false;
            }
        }
        if (!first || !second) {
            return false;
        }
        first->setSwitchChannelId(receiving);
        second->setSwitchChannelId(named);
        return true;
    }

    // Whether a lost link's device end is due to go; true in hold while the
    // pause it waits for must not be acknowledged yet (its own stream is not
    // up, so its end would have nothing to reset).
    bool lostEndDue(bool& hold)
    {
        hold = false;
        if (m_lostPlan == LinkPlan::lostOnResume) {
            return m_resumeOnLostEnd;
        }
        bool pausing = false;
        for (const ServerPtr& server : m_servers) {
            pausing |= server != m_lostEnd &&
                       server->getSwitchState() == CProxyChannelServer::switchStatePauseReceived;
        }
        hold = pausing && m_lostEnd->getState() != CProxyChannel::stateConnSuccess;
        return pausing && !hold;
    }

    // Drops a lost link's device end when it is due. True while the device's
    // acknowledgement of a pause has to wait.
    bool loseLink()
    {
        ServerPtr lost;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            bool hold = false;
            if (!m_lostEnd || !lostEndDue(hold)) {
                return hold;
            }
            lost.swap(m_lostEnd);
            m_servers.erase(std::find(m_servers.begin(), m_servers.end(), lost));
        }
        // The last reference: its stream closes and resets the client's.
        lost.reset();
        ++m_lostEnds;
        std::lock_guard<std::mutex> guard(m_lock);
        m_resumeOnLostEnd = false;
        return false;
    }

    void tick()
    {
        const bool holdPauseAck = loseLink();
        std::vector<ServerPtr> servers;
        std::vector<ServerPtr> released;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto it = m_servers.begin(); m_releaseDeadEnds && it != m_servers.end();) {
                if (*it != m_lostEnd && (*it)->getState() == CProxyChannel::stateDisconnect) {
                    released.push_back(*it);
                    it = m_servers.erase(it);
                } else {
                    ++it;
                }
            }
            servers = m_servers;
        }
        // Their last references go with the lock released.
        released.clear();
        const uint64_t now = Infra::monotonicMilliseconds();
        const bool longTask = now >= m_lastLongTask + 1000;
        if (longTask) {
            m_lastLongTask = now;
        }
        for (const ServerPtr& server : servers) {
            if (holdPauseAck && server->getSwitchState() == CProxyChannelServer::switchStatePauseReceived) {
                continue;
            }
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
    std::atomic<bool> m_releaseDeadEnds{false};
    std::atomic<int> m_asked{0};
    std::atomic<int> m_switchAsked{0};
    std::atomic<int> m_lostEnds{0};
    std::mutex m_lock;
    std::string m_peerVersion = "5.0.0";
    std::function<uint16_t(uint16_t, uint16_t)> m_hop;
    DeviceMaker m_deviceMaker;
    std::vector<ServerPtr> m_servers;
    ServerPtr m_lostEnd;
    LinkPlan m_lostPlan = LinkPlan::link;
    bool m_resumeOnLostEnd = false;
    std::vector<Memory::TSharedPtr<NATTraver::Socket>> m_silentSockets;
    uint64_t m_lastLongTask = 0;
    std::unique_ptr<CProxyEventDriver> m_driver;
};

} // namespace Korvel::Tou::Testing
