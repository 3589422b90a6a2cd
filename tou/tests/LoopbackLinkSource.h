#pragma once

// Links for the proxy core without signalling: each mapping the core asks
// for gets a device end (a channel server on its own loopback UDP socket,
// ticked by its own event driver) and a client socket paired with it.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/infra/Time.h"
#include "korvel/memory/Packet.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/proxy/ProxyChannelServer.h"
#include "korvel/tou/proxy/ProxyClientImpl.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"
#include "korvel/tou/proxy/ProxyServerConfig.h"

namespace Korvel::Tou::Testing {

// The device's end of one mapping.
class DeviceEnd
{
public:
    DeviceEnd(const std::string& deviceId, const Memory::TSharedPtr<NATTraver::Socket>& socket,
              const NATTraver::ConnectionInfo& addresses, int linkType)
        : m_options(new CProxyServerConfig)
    {
        m_server.reset(new CProxyChannelServer(deviceId, socket, addresses, 0, m_options, linkType,
                                               CProxyChannelServer::SwitchHandler()));
        m_lastLongTask = Infra::monotonicMilliseconds();
        m_driver.reset(new CProxyEventDriver(CProxyEventDriver::Tick(&DeviceEnd::tick, this)));
    }
    ~DeviceEnd()
    {
        m_driver->stopThread();
        m_server.reset();
    }
    bool connected()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_server && m_server->getState() == CProxyChannel::stateConnSuccess;
    }
    // Ends the channel from the device's side, as a device that goes away does.
    void sendDisconnect()
    {
        Memory::CPacket packet(12);
        std::memset(packet.getBuffer(), 0, 12);
        packet.getBuffer()[0] = 0x10 | touTypeDisconnect;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_server) {
            m_server->sendData(packet);
        }
    }

private:
    void tick()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_server->heartbeat();
        const uint64_t now = Infra::monotonicMilliseconds();
        if (now >= m_lastLongTask + 1000) {
            m_lastLongTask = now;
            m_server->longTimeTaskDeal(now);
        }
    }

    Memory::TSharedPtr<CProxyServerConfig> m_options;
    std::mutex m_lock;
    std::unique_ptr<CProxyChannelServer> m_server;
    uint64_t m_lastLongTask = 0;
    std::unique_ptr<CProxyEventDriver> m_driver;
};

// What the next link asked for does.
enum class LinkPlan
{
    link,    // succeeds at the first question
    fail,    // fails at the first question
    pending, // never answers
};

// Installs itself as the core's link source for its lifetime.
class LoopbackLinks
{
public:
    LoopbackLinks()
    {
        CProxyClientImpl::setLinkSourceFactory(
            [this](const LinkRequest& request) { return create(request); });
    }
    ~LoopbackLinks()
    {
        CProxyClientImpl::setLinkSourceFactory(LinkSourceFactory());
        std::lock_guard<std::mutex> guard(m_lock);
        m_devices.clear();
    }
    void setPlan(LinkPlan plan) { m_plan = plan; }
    void setLinkType(int linkType) { m_linkType = linkType; }
    int asked() const { return m_asked.load(); }
    DeviceEnd* device(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_devices.size() ? m_devices[index].get() : nullptr;
    }
    // The devices go (and their streams fall silent).
    void dropDevices()
    {
        std::vector<std::unique_ptr<DeviceEnd>> devices;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            devices.swap(m_devices);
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
        ++m_asked;
        LinkThroughInfo info;
        info.deviceId = request.deviceId;
        info.localPort = request.localPort;
        info.mediaType = request.mediaType;
        info.peerVersion = "5.0.0";
        if (m_plan == LinkPlan::link) {
            uint16_t clientPort = 0;
            uint16_t devicePort = 0;
            info.socket = boundLoopbackUdp(clientPort);
            Memory::TSharedPtr<NATTraver::Socket> deviceSocket = boundLoopbackUdp(devicePort);
            fillConnection(info.connection, clientPort, devicePort);
            NATTraver::ConnectionInfo deviceSide{};
            fillConnection(deviceSide, devicePort, clientPort);
            std::lock_guard<std::mutex> guard(m_lock);
            m_devices.emplace_back(new DeviceEnd(request.deviceId, deviceSocket, deviceSide, m_linkType));
        }
        return std::make_shared<Source>(m_plan, info, m_linkType);
    }

    std::atomic<LinkPlan> m_plan{LinkPlan::link};
    std::atomic<int> m_linkType{1};
    std::atomic<int> m_asked{0};
    std::mutex m_lock;
    std::vector<std::unique_ptr<DeviceEnd>> m_devices;
};

} // namespace Korvel::Tou::Testing
