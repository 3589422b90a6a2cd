#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IReactorImp.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/channel/LinkSource.h"
#include "korvel/tou/proxy/P2PStat.h"
#include "korvel/tou/proxy/PortResource.h"
#include "korvel/tou/channel/ProxyChannelClient.h"
#include "korvel/tou/channel/ProxyClientConfig.h"
#include "korvel/tou/channel/PtcpChannel.h"
#include "korvel/tou/proxy/HandlerGate.h"

namespace Korvel::Tou {

class CProxyEventDriver;
class CProxyP2PClient;

// (local port, event, message): the outcomes of a port the core reports.
using PortEventHandler = Infra::TFunction3<void, unsigned short, int, const char*>;

enum PortEventCode
{
    portEventFail = 0,
    portEventAdded = 1,
    portEventReleased = 6,
    portEventNone = 7,
};

// The client core behind one proxy handle: for each added port it listens on
// a local TCP socket and starts a link attempt toward the device; a link
// that succeeds becomes a channel carrying every connection accepted on the
// port; a dead channel or failed link removes the whole mapping.
class CProxyClientImpl
{
public:
    using ChannelPtr = Memory::TSharedPtr<CProxyChannelClient>;

    static constexpr uint64_t kLongTaskIntervalMs = 1000;
    static constexpr unsigned kAddPortSyncPollMs = 100;
    static constexpr unsigned kStateQueryLimitMs = 3000;

    CProxyClientImpl(const char* serverIp, unsigned short serverPort, const char* passwordKey,
                     const PortEventHandler& eventHandler, const char* clientName);
    ~CProxyClientImpl();

    CProxyClientImpl(const CProxyClientImpl&) = delete;
    CProxyClientImpl& operator=(const CProxyClientImpl&) = delete;

    bool addPort(const char* deviceId, const char* targetHost, unsigned short targetPort,
                 unsigned short* localPort, int mediaType);
    bool addPort(const char* deviceId, unsigned short targetPort, unsigned short* localPort, int mediaType);
    bool addPortSync(const char* deviceId, unsigned short targetPort, unsigned short* localPort,
                     unsigned int timeoutMs, int mediaType);
    bool deletePort(unsigned short localPort);
    void release(unsigned short localPort);

    // 1 connected channel, 0 a channel not connected or a pending link, 2 neither.
    int getChannel(unsigned short localPort, ChannelPtr& out);
    int queryRate(unsigned short localPort, PtcpChannelRate* out);
    int queryRemoteInfo(unsigned short localPort, PtcpRemoteInfo* out);
    int getState();
    int getState(const char* deviceId);
    bool setOption(int option, int value);
    int getOption(int option);
    bool getDeviceInfo(const char* deviceId, int length, char* buffer);
    void regP2PTraversalInfoHandler(const TraversalInfoHandler& handler);

    void queryAllStat(Memory::TSharedPtr<P2PStat>& out);
    bool setRemoteInfo(const char* targetHost, unsigned short targetPort, unsigned short localPort);
    int getMappedPortCount();
    bool setRemoteOption(int option, int value, unsigned short localPort);

    // The door of the path reports: closed, it ends the waits of calls in
    // progress (addPortSync answers false at its next look) and the reports
    // still to come, as the client is about to be torn down. Shared, so a
    // release can close it while the client is being torn down.
    const std::shared_ptr<CHandlerGate>& handlerGate() const { return gate; }

    // Runs on the client's thread between a path report's pass through the
    // gate and the report itself, while a test sets one.
    using ReportHook = void (*)(CProxyClientImpl& client);
    static void setReportHook(ReportHook hook);

    // On the event-driver thread.
    bool onTcpAccept(int listeningFd);
    void onEventDriverTick();
    void longTimeTaskDeal(uint64_t now);
    void checkLinkThrough();

private:
    // The port's listening descriptor, -1 when it has none.
    int portFd(unsigned short localPort);
    // Unregisters and closes the listener of a port whose mapping has gone;
    // called with no table lock held.
    void dropListener(unsigned short localPort);
    // A listening socket that cannot accept any more: its mapping goes.
    void releaseBrokenListener(unsigned short localPort);

    Memory::TSharedPtr<CProxyP2PClient> p2pClient;
    P2PConfig p2pConfig;
    Infra::CMutex pendingLock;
    Infra::CMutex channelLock;
    std::map<uint16_t, std::shared_ptr<ILinkSource>> pendingLinks;
    std::map<uint16_t, ChannelPtr> channels;
    Memory::TSharedPtr<IReactorImp> reactor;
    Memory::TSharedPtr<CProxyEventDriver> eventDriver;
    uint64_t lastLongTaskTime;
    PortEventHandler eventHandler;
    Memory::TSharedPtr<CProxyClientConfig> options;
    std::unique_ptr<CPortResource> ports;
    Infra::CMutex traversalLock;
    TraversalInfoHandler traversalHandler;
    // Listening ports whose accept failed for good; released by the tick.
    Infra::CMutex brokenLock;
    std::vector<uint16_t> brokenPorts;
    uint64_t lastAcceptWarning;
    const std::shared_ptr<CHandlerGate> gate = std::make_shared<CHandlerGate>();
};

} // namespace Korvel::Tou
