#include "korvel/tou/proxy/ProxyServerImpl.h"

#include <cstring>
#include <ctime>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/linkthrough/LinkThroughServer.h"

namespace Korvel::Tou {

using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;

namespace {

bool refusedOnDevice(unsigned int option)
{
    return option == CProxyServerConfig::optionRelay || option == CProxyServerConfig::optionLinkSwitch ||
           option > CProxyServerConfig::optionRemoteCommand;
}

} // namespace

CProxyServerImpl::CProxyServerImpl(const char* serverAddress, unsigned short serverPort,
                                   const char* passwordKey, const char* deviceId, const char* reserved1,
                                   int reserved2)
    : CProxyServerImpl(WithoutLinkServer())
{
    (void)reserved1;
    (void)reserved2;
    if (serverAddress != nullptr && std::strchr(serverAddress, ':') != nullptr) {
        NATTraver::enableIpv6(true);
        KORVEL_NAT_LOG(logLevelWarn, "Enable Ipv6\n");
    } else {
        NATTraver::enableIpv6(false);
    }
    m_linkServer =
        new CLinkThroughServer(serverAddress, serverPort, passwordKey, deviceId,
                               LinkResultHandler(&CProxyServerImpl::onLinkThroughNotify, this), m_options);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

CProxyServerImpl::CProxyServerImpl(WithoutLinkServer)
    : m_linkServer(nullptr), m_lastLongTaskTime(Infra::monotonicMilliseconds()),
      m_options(new CProxyServerConfig())
{
    m_eventDriver = Memory::TSharedPtr<CProxyEventDriver>(
        new CProxyEventDriver(CProxyEventDriver::Tick(&CProxyServerImpl::onEventDriverTick, this)));
}

CProxyServerImpl::~CProxyServerImpl()
{
    // First the link server: its thread reports finished links into the list.
    delete m_linkServer;
    m_linkServer = nullptr;
    m_eventDriver->stopThread();
    m_eventDriver.reset();
    std::list<Memory::TSharedPtr<CProxyChannelServer>> servers;
    {
        Infra::CMutexGuard guard(m_lock);
        servers.swap(m_channelServers);
    }
    // Outside the lock: closing a stream waits for its reactor, which may be
    // waiting for the lock in onPtcpChannelSwitch.
    servers.clear();
}

bool CProxyServerImpl::setProxyOption(unsigned int option, int value)
{
    if (option == CProxyServerConfig::optionPortGuess) {
        const bool done = m_linkServer != nullptr && m_linkServer->setProxyOption(option, value);
        KORVEL_NAT_LOG(logLevelTrace, "set proxy option[PortGuess] value[%d]\r\n", value);
        return done;
    }
    if (refusedOnDevice(option)) {
        KORVEL_NAT_LOG(logLevelError, "Invalid option[%u].\r\n", option);
        return false;
    }
    return m_options->setConfig(static_cast<int>(option), value);
}

int CProxyServerImpl::getProxyOption(unsigned int option)
{
    if (option == CProxyServerConfig::optionPortGuess) {
        return m_linkServer != nullptr ? m_linkServer->getProxyOption(option) : -1;
    }
    if (refusedOnDevice(option)) {
        KORVEL_NAT_LOG(logLevelError, "Invalid option[%u].\r\n", option);
        return -1;
    }
    return m_options->getConfig(static_cast<int>(option));
}

int CProxyServerImpl::getState()
{
    return m_linkServer != nullptr ? m_linkServer->getState() : 2;
}

bool CProxyServerImpl::setDeviceInfo(const char* info)
{
    return m_linkServer != nullptr && m_linkServer->setDeviceInfo(info);
}

void CProxyServerImpl::setLogLevel(int level)
{
    NATTraver::setLogLevel(level);
}

void CProxyServerImpl::onEventDriverTick()
{
    longTimeTaskDeal();
    std::list<Memory::TSharedPtr<CProxyChannelServer>> released;
    Infra::CMutexGuard guard(m_lock);
    for (auto it = m_channelServers.begin(); it != m_channelServers.end();) {
        (*it)->heartbeat();
        // A channel that ended (its client reset it, or its stream failed)
        // frees its PhonyTcp slot now, not at the next once-a-second run:
        // a client that maps and unmaps quickly must not run the device out.
        if ((*it)->getState() == CProxyChannel::stateDisconnect) {
            KORVEL_NAT_LOG(logLevelTrace, "release proxy channel server\n");
            released.push_back(*it);
            it = m_channelServers.erase(it);
        } else {
            ++it;
        }
    }
    // The released channels go after the guard (declared after them).
}

void CProxyServerImpl::longTimeTaskDeal()
{
    longTimeTaskDeal(Infra::monotonicMilliseconds());
}

void CProxyServerImpl::longTimeTaskDeal(uint64_t now)
{
    if (now < m_lastLongTaskTime + kLongTaskMs) {
        return;
    }
    m_lastLongTaskTime = now;
    std::list<Memory::TSharedPtr<CProxyChannelServer>> released;
    {
        Infra::CMutexGuard guard(m_lock);
        for (auto it = m_channelServers.begin(); it != m_channelServers.end();) {
            if (!(*it)->longTimeTaskDeal(now)) {
                KORVEL_NAT_LOG(logLevelTrace, "release proxy channel server\n");
                released.push_back(*it);
                it = m_channelServers.erase(it);
            } else {
                ++it;
            }
        }
    }
    released.clear();
}

void CProxyServerImpl::onLinkThroughNotify(int result, LinkThroughInfo* info, int linkType)
{
    if (result != kLinkSucceeded || info == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "Invalid notify State!\n");
        return;
    }
    KORVEL_NAT_LOG(logLevelTrace, "Link Through Success!\n");
    Memory::TSharedPtr<CProxyChannelServer> server(new CProxyChannelServer(
        info->deviceId, info->socket, info->connection, info->mediaType, m_options, linkType,
        CProxyChannelServer::SwitchHandler(&CProxyServerImpl::onPtcpChannelSwitch, this)));
    addChannelServer(server);
}

void CProxyServerImpl::addChannelServer(const Memory::TSharedPtr<CProxyChannelServer>& server)
{
    Infra::CMutexGuard guard(m_lock);
    m_channelServers.push_back(server);
}

size_t CProxyServerImpl::getChannelServerCount()
{
    Infra::CMutexGuard guard(m_lock);
    return m_channelServers.size();
}

bool CProxyServerImpl::onPtcpChannelSwitch(uint32_t id1, uint32_t id2)
{
    if (id1 == id2) {
        KORVEL_NAT_LOG(logLevelError, "onPtcpChannelSwitch:: id1 is equal to id2[%u]\r\n", id1);
        return false;
    }
    KORVEL_NAT_LOG(logLevelWarn, "switch channel between [%u] and [%u]\r\n", id1, id2);
    Memory::TSharedPtr<CProxyChannelServer> first;
    Memory::TSharedPtr<CProxyChannelServer> second;
    {
        Infra::CMutexGuard guard(m_lock);
        for (const auto& server : m_channelServers) {
            const uint32_t id = server->getPtcpChannelId();
            // A server without a stream has no id and pairs with nothing.
            if (id == 0) {
                continue;
            }
            if (!first && id == id1) {
                first = server;
                KORVEL_NAT_LOG(logLevelWarn, "channel %u found.\r\n", id);
            } else if (!second && id == id2) {
                second = server;
                KORVEL_NAT_LOG(logLevelWarn, "channel %u found.\r\n", id);
            }
            if (first && second) {
                break;
            }
        }
    }
    if (!first || !second) {
        return false;
    }
    first->setSwitchChannelId(id2);
    second->setSwitchChannelId(id1);
    return true;
}

void CProxyServerImpl::queryAllStat(Memory::TSharedPtr<P2PStat>& out)
{
    out = Memory::TSharedPtr<P2PStat>(new P2PStat());
    const int pending = m_linkServer != nullptr ? m_linkServer->getLinkCount() : 0;
    Infra::CMutexGuard guard(m_lock);
    out->count = pending + static_cast<int>(m_channelServers.size());
    out->rows.assign(static_cast<size_t>(out->count), P2PStatRow());
    size_t row = 0;
    for (const auto& server : m_channelServers) {
        if (row >= out->rows.size()) {
            break;
        }
        P2PStatRow& entry = out->rows[row++];
        // A server without a stream keeps its row zeroed.
        if (server->getRemoteInfo(entry.remote)) {
            entry.connected = 1;
            server->queryRate(entry.rate);
        }
    }
}

void CProxyServerImpl::getLinkStats(std::vector<LinkStat>& out)
{
    Infra::CMutexGuard guard(m_lock);
    bool audio = false;
    bool video = false;
    for (auto it = m_channelServers.rbegin(); it != m_channelServers.rend(); ++it) {
        const int type = (*it)->getMediaType();
        if ((type == 1 && !audio) || (type == 2 && !video)) {
            LinkStat stat{};
            stat.mediaType = type;
            (*it)->getLinkStat(stat);
            out.push_back(stat);
            (type == 1 ? audio : video) = true;
        }
        if (audio && video) {
            break;
        }
    }
}

} // namespace Korvel::Tou
