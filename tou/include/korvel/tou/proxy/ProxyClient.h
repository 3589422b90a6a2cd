#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "korvel/tou/proxy/ProxyClientImpl.h"

namespace Korvel::Tou {

using PlainTraversalHandler = void (*)(const char*, const char*, unsigned short, const char*, unsigned short,
                                       int);

// Calls a plain traversal handler with the port types it was declared with.
struct TraversalThunk
{
    PlainTraversalHandler function;
    void call(const char* deviceId, const char* remoteAddress, int remotePort, const char* localAddress,
              int localPort, int linkType)
    {
        function(deviceId, remoteAddress, static_cast<unsigned short>(remotePort), localAddress,
                 static_cast<unsigned short>(localPort), linkType);
    }
};

// The object behind a KVProxy handle: owns one client core and forwards to it.
class CProxyClient
{
public:
    static constexpr unsigned kVersionMajor = 5;
    static constexpr unsigned kVersionMinor = 0;
    static constexpr unsigned kVersionRevision = 0;

    CProxyClient(const char* serverIp, unsigned short serverPort, const char* passwordKey,
                 const PortEventHandler& eventHandler, const char* clientName);
    ~CProxyClient();

    CProxyClient(const CProxyClient&) = delete;
    CProxyClient& operator=(const CProxyClient&) = delete;

    bool addPort(const char* deviceId, unsigned short remotePort, unsigned short* localPort, int mediaType);
    bool addPort(const char* deviceId, const char* targetHost, unsigned short remotePort,
                 unsigned short* localPort, int mediaType);
    bool addPortSync(const char* deviceId, unsigned short remotePort, unsigned short* localPort,
                     unsigned int timeoutMs, int mediaType);
    bool deletePort(unsigned short localPort);
    void queryAllStat(Memory::TSharedPtr<P2PStat>& out);
    int queryRate(unsigned short localPort, PtcpChannelRate* out);
    int queryRemoteInfo(unsigned short localPort, PtcpRemoteInfo* out);
    int getState();
    int getState(const char* deviceId);
    bool setRemoteInfo(const char* targetHost, unsigned short targetPort, unsigned short localPort);
    bool setOption(int option, int value);
    int getOption(int option);
    bool getDeviceInfo(const char* deviceId, int length, char* buffer);
    void regP2PTraversalInfoHandler(const TraversalInfoHandler& handler);
    // Null registers no one.
    void regP2PTraversalInfoHandler(PlainTraversalHandler handler);
    static int setLogLevel(int level);
    // See CProxyClientImpl.
    const std::shared_ptr<CHandlerGate>& handlerGate() const { return m_impl->handlerGate(); }

    CProxyClientImpl& core() { return *m_impl; }

private:
    // Channels keep copies of the callbacks into these; they outlive the core.
    std::vector<std::unique_ptr<TraversalThunk>> m_thunks;
    std::unique_ptr<CProxyClientImpl> m_impl;
};

// Turns the server's host text into the address text the core connects to.
class CDomainParse
{
public:
    // dottedIp has room for kTextSize characters; texts that would not fit
    // with their terminating zero are refused. port is not used.
    static constexpr int kTextSize = 64;
    static bool getDomainIP(const char* host, unsigned short port, char* dottedIp);
};

} // namespace Korvel::Tou
