#include "korvel/tou/proxy/ProxyClientImpl.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "korvel/infra/Assert.h"
#include "korvel/infra/Thread.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/proxy/LinkThroughSource.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;
using Infra::monotonicMilliseconds;
using NATTraver::logLevelError;
using NATTraver::logLevelTrace;
using NATTraver::logLevelWarn;

namespace {

// Reports one port outcome when it goes out of scope, unless nothing was set.
struct PortEvent
{
    explicit PortEvent(const PortEventHandler& h) : handler(h) {}
    ~PortEvent()
    {
        if (event != portEventNone && !handler.empty()) {
            handler(localPort, event, message);
        }
    }
    void set(unsigned short port, int code, const char* text)
    {
        localPort = port;
        event = code;
        message = text;
    }

    PortEventHandler handler;
    unsigned short localPort = 0xFFFF;
    int event = portEventNone;
    const char* message = "none";
};

std::atomic<CProxyClientImpl::ReportHook> reportHook{nullptr};

// Errors after which the listening socket itself is no good.
bool isFatalAcceptError(int error)
{
    return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EOPNOTSUPP;
}

} // namespace

CProxyClientImpl::CProxyClientImpl(const char* serverIp, unsigned short serverPort, const char* passwordKey,
                                   const PortEventHandler& handler, const char* clientName)
    : p2pClient(new CProxyP2PClient(CProxyP2PClient::roleClient))
{
    // The channels below ask for their switch links through the channel
    // floor, which cannot reach the link-through client itself.
    setDefaultLinkSourceFactory(&CLinkThroughSource::create);
    // Everything the tick reads is in place before its thread starts; the
    // reactor it reaches only for ports, which come after construction.
    lastLongTaskTime = monotonicMilliseconds();
    lastAcceptWarning = 0;
    eventHandler = handler;
    options.reset(new CProxyClientConfig);
    ports.reset(new CPortResource);
    eventDriver.reset(
        new CProxyEventDriver(CProxyEventDriver::Tick(&CProxyClientImpl::onEventDriverTick, this)));

    const std::string server = serverIp ? serverIp : "";
    if (server.find(':') != std::string::npos) {
        NATTraver::enableIpv6(true);
        KORVEL_NAT_LOG(logLevelWarn, "Enable Ipv6\n");
    } else {
        NATTraver::enableIpv6(false);
    }

    reactor = eventDriver->getReactor();
    if (!reactor) {
        Infra::assertFail("0 && \"get socket reactor fail!\\n\"", __func__, __FILE__, __LINE__);
    }

    p2pConfig.serverAddress = server;
    p2pConfig.passwordKey = passwordKey ? passwordKey : "";
    p2pConfig.serverPort = serverPort;
    p2pConfig.clientName = (clientName && *clientName) ? clientName : "P2PClient";
    p2pClient->startClient(p2pConfig);
    std::srand(unsigned(std::time(nullptr)));
}

CProxyClientImpl::~CProxyClientImpl()
{
    // No tick or accept runs after this.
    eventDriver->stopThread();
    options.reset();
    // The listening sockets close before any channel goes.
    ports.reset();
    eventDriver.reset();
    reactor.reset();
    std::map<uint16_t, ChannelPtr> oldChannels;
    {
        CMutexGuard guard(channelLock);
        oldChannels.swap(channels);
    }
    oldChannels.clear();
    std::map<uint16_t, std::shared_ptr<ILinkSource>> oldLinks;
    {
        CMutexGuard guard(pendingLock);
        oldLinks.swap(pendingLinks);
    }
    oldLinks.clear();
    p2pClient.reset();
}

bool CProxyClientImpl::addPort(const char* deviceId, unsigned short targetPort, unsigned short* localPort,
                               int mediaType)
{
    return addPort(deviceId, "127.0.0.1", targetPort, localPort, mediaType);
}

bool CProxyClientImpl::addPort(const char* deviceId, const char* targetHost, unsigned short targetPort,
                               unsigned short* localPort, int mediaType)
{
    if (deviceId == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "invalid uuid\n");
        return false;
    }
    if (localPort == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "invalid local port\n");
        return false;
    }
    PortEvent event(eventHandler);
    // A port asked for by number that is mapped already: its old mapping goes
    // first, since its listening socket would make this bind fail.
    if (*localPort != 0 && ports->isKeyExist(*localPort)) {
        KORVEL_NAT_LOG(logLevelWarn, "local Port[%d] has mapped, remove it.\n", int(*localPort));
        release(*localPort);
    }

    CPortResource::SocketPtr socket(new NATTraver::Socket(false));
    // The port is for the players of this machine only: on every address it
    // would hand the device's streams to anyone on the network, past the
    // service's sign-in.
    NATTraver::Address loopback("127.0.0.1", *localPort);
    if (socket->bind(loopback) != 0) {
        KORVEL_NAT_LOG(logLevelError, "bind socket fail\n");
        event.set(*localPort, portEventFail, "bind socket fail");
        return false;
    }
    NATTraver::Address bound;
    socket->getSockName(bound);
    *localPort = bound.getPort();
    const uint16_t port = *localPort;
    KORVEL_NAT_LOG(logLevelTrace, "bind local port[%d] success\n", int(port));

    PortKey key;
    key.deviceId = deviceId;
    key.targetHost = targetHost ? targetHost : "127.0.0.1";
    key.targetPort = targetPort;

    if (ports->isKeyExist(port)) {
        KORVEL_NAT_LOG(logLevelWarn, "local Port[%d] has mapped, remove it.\n", int(port));
        release(port);
    }
    if (socket->listen() != 0) {
        KORVEL_NAT_LOG(logLevelError, "listen socket fail\n");
        event.set(port, portEventFail, "listen socket fail");
        return false;
    }

    // The port is entered and registered before its link is published: a
    // link that fails at once then finds the port to remove.
    ports->add(port, key, socket);
    const int fd = socket->getFd();
    reactor->registFd(fd, IReactorImp::Handler(&CProxyClientImpl::onTcpAccept, this));

    LinkRequest request;
    request.p2p = p2pClient;
    request.server = p2pConfig;
    request.options = options.get();
    request.deviceId = deviceId;
    request.localPort = port;
    request.mediaType = mediaType;
    std::shared_ptr<ILinkSource> link = createLinkSource(request);
    if (!link) {
        const int listening = portFd(port);
        if (listening >= 0) {
            reactor->unregistFd(listening);
        }
        ports->remove(port);
        KORVEL_NAT_LOG(logLevelError, "create link fail\n");
        event.set(port, portEventFail, "create link fail");
        return false;
    }
    {
        CMutexGuard guard(pendingLock);
        pendingLinks[port] = link;
    }
    event.set(port, portEventAdded, "add port success");
    return true;
}

bool CProxyClientImpl::addPortSync(const char* deviceId, unsigned short targetPort, unsigned short* localPort,
                                   unsigned int timeoutMs, int mediaType)
{
    const uint64_t start = monotonicMilliseconds();
    if (!addPort(deviceId, "127.0.0.1", targetPort, localPort, mediaType)) {
        return false;
    }
    for (;;) {
        ChannelPtr channel;
        const int code = getChannel(*localPort, channel);
        if (code == 1) {
            return true;
        }
        if (code == 2) {
            return false;
        }
        if (gate->closed()) {
            KORVEL_NAT_LOG(logLevelWarn, "addPortSync cut short: the client is being released\n");
            return false;
        }
        if (timeoutMs != 0 && monotonicMilliseconds() > start + timeoutMs) {
            KORVEL_NAT_LOG(logLevelWarn, "addPortSync timeout\n");
            return false;
        }
        Infra::CThread::sleep(kAddPortSyncPollMs);
    }
}

void CProxyClientImpl::setReportHook(ReportHook hook)
{
    reportHook.store(hook);
}

int CProxyClientImpl::getChannel(unsigned short localPort, ChannelPtr& out)
{
    // Both tables under one hold, in the tick's order: looked up one after
    // the other, a port the tick moves from its link to its channel in
    // between would read as gone.
    CMutexGuard pendingGuard(pendingLock);
    CMutexGuard channelGuard(channelLock);
    auto found = channels.find(localPort);
    if (found != channels.end()) {
        out = found->second;
        return out->getState() == CProxyChannel::stateConnSuccess ? 1 : 0;
    }
    return pendingLinks.count(localPort) != 0 ? 0 : 2;
}

int CProxyClientImpl::queryRate(unsigned short localPort, PtcpChannelRate* out)
{
    ChannelPtr channel;
    const int code = getChannel(localPort, channel);
    if (code == 1 && out != nullptr) {
        channel->queryRate(*out);
    }
    return code;
}

int CProxyClientImpl::queryRemoteInfo(unsigned short localPort, PtcpRemoteInfo* out)
{
    ChannelPtr channel;
    const int code = getChannel(localPort, channel);
    if (code == 1 && out != nullptr) {
        channel->getRemoteInfo(*out);
    }
    return code;
}

int CProxyClientImpl::getState()
{
    return p2pClient->isServerOnline(kStateQueryLimitMs) ? 3 : 2;
}

int CProxyClientImpl::getState(const char* deviceId)
{
    if (deviceId == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "invalid uuid\n");
        return 2;
    }
    return p2pClient->isDeviceOnline(deviceId, kStateQueryLimitMs) ? 3 : 2;
}

bool CProxyClientImpl::setOption(int option, int value)
{
    return options->setConfig(option, value);
}

int CProxyClientImpl::getOption(int option)
{
    return options->getConfig(option);
}

bool CProxyClientImpl::getDeviceInfo(const char* deviceId, int length, char* buffer)
{
    return p2pClient->getDeviceInfo(deviceId, length, buffer, kStateQueryLimitMs);
}

void CProxyClientImpl::regP2PTraversalInfoHandler(const TraversalInfoHandler& handler)
{
    {
        CMutexGuard guard(traversalLock);
        traversalHandler = handler;
    }
    KORVEL_NAT_LOG(logLevelTrace, "Register P2P Traversal Info Handler, this:[%p]\n",
                   static_cast<void*>(this));
}

int CProxyClientImpl::portFd(unsigned short localPort)
{
    int fd = -1;
    if (!ports->getFd(localPort, fd)) {
        return -1;
    }
    return fd;
}

void CProxyClientImpl::release(unsigned short localPort)
{
    ChannelPtr channel;
    {
        CMutexGuard guard(channelLock);
        auto found = channels.find(localPort);
        if (found != channels.end()) {
            channel = found->second;
            channels.erase(found);
        }
    }
    std::shared_ptr<ILinkSource> link;
    {
        CMutexGuard guard(pendingLock);
        auto found = pendingLinks.find(localPort);
        if (found != pendingLinks.end()) {
            link = found->second;
            pendingLinks.erase(found);
        }
    }
    // Unregistered before its socket closes: the number may be handed out
    // again at once, and a later registration under it must stand.
    const int fd = portFd(localPort);
    if (fd >= 0) {
        reactor->unregistFd(fd);
    }
    ports->remove(localPort);
    KORVEL_NAT_LOG(logLevelTrace, "release port[%d] success\n", int(localPort));
    // The channel and link go here, with no table lock held.
}

bool CProxyClientImpl::deletePort(unsigned short localPort)
{
    ChannelPtr channel;
    if (getChannel(localPort, channel) == 2) {
        KORVEL_NAT_LOG(logLevelError, "can't find channel/link:[%d]\n", int(localPort));
        return false;
    }
    channel.reset();
    release(localPort);
    return true;
}

bool CProxyClientImpl::onTcpAccept(int listeningFd)
{
    unsigned short port = 0;
    PortKey key;
    CPortResource::SocketPtr socket;
    if (!ports->get(listeningFd, port, key, socket)) {
        KORVEL_NAT_LOG(logLevelError, "can't find info with fd[%d]\n", listeningFd);
        return false;
    }
    KORVEL_NAT_LOG(logLevelTrace, "ProxyClient accept fd[%d]\n", listeningFd);
    NATTraver::Address peer;
    const int fd = socket->accept(peer, 0);
    if (fd < 0) {
        const int error = errno;
        if (isFatalAcceptError(error)) {
            KORVEL_NAT_LOG(logLevelError, "accept fail, ret[%d]\n", fd);
            // The reactor drops the descriptor; the tick drops the mapping,
            // so the application sees the port gone and can map it again.
            CMutexGuard guard(brokenLock);
            brokenPorts.push_back(port);
            return false;
        }
        // Aborted handshakes, interrupted calls and a full descriptor table
        // pass; the port keeps listening.
        const uint64_t now = monotonicMilliseconds();
        if (now >= lastAcceptWarning + 1000) {
            lastAcceptWarning = now;
            KORVEL_NAT_LOG(logLevelError, "accept fail, ret[%d]\n", fd);
        }
        return true;
    }
    ChannelPtr channel;
    if (getChannel(port, channel) == 1) {
        return channel->createTcpSession(fd, key.targetHost.c_str(), key.targetPort);
    }
    KORVEL_NAT_LOG(logLevelWarn, "can't find channel or channel on connecting, please wait!\n");
    ::close(fd);
    return true;
}

void CProxyClientImpl::releaseBrokenListener(unsigned short localPort)
{
    // The reactor has dropped the descriptor already.
    {
        CMutexGuard guard(channelLock);
        channels.erase(localPort);
    }
    {
        CMutexGuard guard(pendingLock);
        pendingLinks.erase(localPort);
    }
    ports->remove(localPort);
}

void CProxyClientImpl::onEventDriverTick()
{
    const uint64_t now = monotonicMilliseconds();
    std::vector<uint16_t> broken;
    {
        CMutexGuard guard(brokenLock);
        broken.swap(brokenPorts);
    }
    for (uint16_t port : broken) {
        releaseBrokenListener(port);
    }
    longTimeTaskDeal(now);
    checkLinkThrough();
    // The path reports run the application's handler, which may call back in
    // with this client's handle (a query takes the pending-link lock before
    // the channel lock, a deleted port changes the table): they run after the
    // pass with no table lock held, each channel held here until then. A
    // report comes once per channel, so nearly every tick collects none. A
    // release of this client, made in a handler or anywhere else, closes the
    // gate: no handler call begins after it, and a release on another thread
    // waits for one that has begun (see CHandlerGate).
    std::vector<ChannelPtr> reporting;
    {
        CMutexGuard guard(channelLock);
        for (auto& entry : channels) {
            entry.second->heartbeat();
            if (entry.second->traversalReportDue(now)) {
                reporting.push_back(entry.second);
            }
        }
    }
    const uint64_t reportTime = monotonicMilliseconds();
    for (const ChannelPtr& channel : reporting) {
        if (!gate->enter()) {
            break;
        }
        if (const ReportHook hook = reportHook.load()) {
            hook(*this);
        }
        channel->reportTraversalInfo(reportTime);
        gate->leave();
    }
}

void CProxyClientImpl::dropListener(unsigned short localPort)
{
    // Only a port that has neither a channel nor a link any more: the
    // application may have mapped the number anew since it was collected.
    ChannelPtr channel;
    if (getChannel(localPort, channel) != 2) {
        return;
    }
    const int fd = portFd(localPort);
    if (fd >= 0) {
        // Out of the reactor before the socket closes with its record.
        reactor->unregistFd(fd);
    }
    ports->remove(localPort);
}

void CProxyClientImpl::longTimeTaskDeal(uint64_t now)
{
    if (now < lastLongTaskTime + kLongTaskIntervalMs) {
        return;
    }
    lastLongTaskTime = now;
    std::vector<ChannelPtr> dead;
    std::vector<uint16_t> gone;
    {
        CMutexGuard guard(channelLock);
        for (auto it = channels.begin(); it != channels.end();) {
            if (it->second->longTimeTaskDeal(now)) {
                ++it;
                continue;
            }
            KORVEL_NAT_LOG(logLevelTrace, "release proxy channel client, localport[%d]\n", int(it->first));
            gone.push_back(it->first);
            dead.push_back(it->second);
            it = channels.erase(it);
        }
    }
    // No table lock is held while the reactor's lock is taken: the reactor
    // calls the accept handler, which takes the tables' locks, with its own held.
    for (uint16_t port : gone) {
        dropListener(port);
        PortEvent event(eventHandler);
        event.set(port, portEventReleased, "proxy channel release");
    }
    // The dead channels go with no table lock held.
    dead.clear();
}

void CProxyClientImpl::checkLinkThrough()
{
    std::vector<std::shared_ptr<ILinkSource>> finished;
    std::vector<uint16_t> failed;
    {
        CMutexGuard guard(pendingLock);
        for (auto it = pendingLinks.begin(); it != pendingLinks.end();) {
            LinkThroughInfo info;
            int linkType = 0;
            const int result = it->second->getLinkResult(info, linkType);
            if (result == 0) {
                ++it;
                continue;
            }
            const uint16_t port = it->first;
            if (result == 1) {
                TraversalInfoHandler handler;
                {
                    CMutexGuard traversal(traversalLock);
                    handler = traversalHandler;
                }
                ChannelPtr channel(new CProxyChannelClient(info, linkType, p2pConfig, options, handler));
                // Keyed by the port the link was asked for, whatever its record says.
                CMutexGuard channelGuard(channelLock);
                channels[port] = channel;
            } else {
                failed.push_back(port);
            }
            finished.push_back(it->second);
            it = pendingLinks.erase(it);
        }
    }
    for (uint16_t port : failed) {
        dropListener(port);
    }
}

void CProxyClientImpl::queryAllStat(Memory::TSharedPtr<P2PStat>& out)
{
    out.reset(new P2PStat);
    int count;
    {
        CMutexGuard guard(pendingLock);
        count = int(pendingLinks.size());
    }
    {
        CMutexGuard guard(channelLock);
        count += int(channels.size());
    }
    out->count = count;
    out->rows.assign(size_t(count), P2PStatRow{});
    int filled = 0;
    {
        CMutexGuard guard(pendingLock);
        for (const auto& entry : pendingLinks) {
            if (filled >= count) {
                break;
            }
            out->rows[size_t(filled++)].localPort = entry.first;
        }
    }
    CMutexGuard guard(channelLock);
    for (const auto& entry : channels) {
        if (filled >= count) {
            break;
        }
        P2PStatRow& row = out->rows[size_t(filled++)];
        row.localPort = entry.first;
        if (entry.second->getState() == CProxyChannel::stateConnSuccess) {
            row.connected = 1;
            entry.second->getRemoteInfo(row.remote);
            entry.second->queryRate(row.rate);
        }
    }
}

bool CProxyClientImpl::setRemoteInfo(const char* targetHost, unsigned short targetPort,
                                     unsigned short localPort)
{
    PortKey key;
    if (!ports->getKey(localPort, key)) {
        KORVEL_NAT_LOG(logLevelError, "get device info with port[%d] failed.\n", int(localPort));
        return false;
    }
    key.targetHost = targetHost ? targetHost : "";
    key.targetPort = targetPort;
    return ports->updateKey(localPort, key);
}

int CProxyClientImpl::getMappedPortCount()
{
    int count;
    {
        CMutexGuard guard(pendingLock);
        count = int(pendingLinks.size());
    }
    CMutexGuard guard(channelLock);
    return count + int(channels.size());
}

bool CProxyClientImpl::setRemoteOption(int option, int value, unsigned short localPort)
{
    CMutexGuard guard(channelLock);
    if (localPort == 0) {
        for (auto& entry : channels) {
            entry.second->setRemoteOption(option, value);
        }
        return true;
    }
    auto found = channels.find(localPort);
    if (found == channels.end()) {
        KORVEL_NAT_LOG(logLevelError, "can't find channel:[%d]\n", int(localPort));
        return true;
    }
    return found->second->setRemoteOption(option, value);
}

} // namespace Korvel::Tou
