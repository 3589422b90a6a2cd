// The plain functions of the proxy client: check the handle and the
// pointers, convert between the interface's types and the core's, forward.

#include <cstring>

#include "KVProxy.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/proxy/ProxyClient.h"
#include "korvel/utils/TextCopy.h"

using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::Tou::CDomainParse;
using Korvel::Tou::PortEventHandler;
using Korvel::Tou::PtcpChannelRate;
using Korvel::Tou::PtcpRemoteInfo;
using Korvel::Utils::copyText;

namespace {

// Options above this number are not the client's.
constexpr unsigned kLastOption = 11;

void defaultPortEventHandler(unsigned short, int, const char*) {}

Korvel::Tou::CProxyClient* facade(CProxyClient* handle)
{
    return reinterpret_cast<Korvel::Tou::CProxyClient*>(handle);
}

CProxyClient* KVProxyClientInitImp(const char* serverHost, unsigned short serverPort, const char* passwordKey,
                                   const char* clientName)
{
    char buffer[CDomainParse::kTextSize];
    std::memset(buffer, 0, sizeof buffer);
    if (!CDomainParse::getDomainIP(serverHost, serverPort, buffer)) {
        KORVEL_NAT_LOG(logLevelError, "SDK KVProxyClientInit getDomainIP error!\n");
        return nullptr;
    }
    auto* client = new Korvel::Tou::CProxyClient(buffer, serverPort, passwordKey,
                                                 PortEventHandler(&defaultPortEventHandler), clientName);
    return reinterpret_cast<CProxyClient*>(client);
}

} // namespace

#define KORVEL_NEED_HANDLE(handle, failure)                                                                  \
    do {                                                                                                     \
        if ((handle) == nullptr) {                                                                           \
            KORVEL_NAT_LOG(logLevelError, "SDK Clent need has one instance first!\n");                       \
            return failure;                                                                                  \
        }                                                                                                    \
    } while (0)

#define KORVEL_NEED_POINTER(pointer)                                                                         \
    do {                                                                                                     \
        if ((pointer) == nullptr) {                                                                          \
            KORVEL_NAT_LOG(logLevelError, "SDK client invalid param!please check input param!\n");           \
            return -1;                                                                                       \
        }                                                                                                    \
    } while (0)

extern "C" {

CProxyClient* KVProxyClientInit(const char* serverHost, unsigned short serverPort, const char* passwordKey)
{
    return KVProxyClientInitImp(serverHost, serverPort, passwordKey, nullptr);
}

CProxyClient* KVProxyClientInitEx(const char* serverHost, unsigned short serverPort, const char* passwordKey,
                                  const char* clientName)
{
    return KVProxyClientInitImp(serverHost, serverPort, passwordKey, clientName);
}

void KVProxyClientRelease(CProxyClient* handle)
{
    delete facade(handle);
}

int KVProxyClientAddPort(CProxyClient* handle, const char* deviceId, unsigned short remotePort,
                         int* localPort)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(localPort);
    unsigned short port = static_cast<unsigned short>(*localPort & 0xFFFF);
    const bool added = facade(handle)->addPort(deviceId, remotePort, &port, 0);
    *localPort = port;
    return added ? 0 : -1;
}

int KVProxyClientAddPortSync(CProxyClient* handle, const char* deviceId, unsigned short remotePort,
                             int* localPort, unsigned int timeoutMs)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(localPort);
    unsigned short port = static_cast<unsigned short>(*localPort & 0xFFFF);
    const bool connected = facade(handle)->addPortSync(deviceId, remotePort, &port, timeoutMs, 0);
    *localPort = port;
    return connected ? 0 : -1;
}

int KVProxyClientDelPort(CProxyClient* handle, unsigned short localPort)
{
    KORVEL_NEED_HANDLE(handle, -1);
    return facade(handle)->deletePort(localPort) ? 0 : -1;
}

int KVProxyClientQueryRate(CProxyClient* handle, unsigned short localPort, KVProxyRate* rate)
{
    if (handle == nullptr || rate == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "client sdk uninit or unvalid param!\n");
        return -1;
    }
    PtcpChannelRate channelRate{};
    if (facade(handle)->queryRate(localPort, &channelRate) != 1) {
        return -1;
    }
    rate->recvKBytes = channelRate.recvKBytes;
    rate->sendKBytes = channelRate.sendKBytes;
    rate->recvRate = channelRate.recvRate;
    rate->sendRate = channelRate.sendRate;
    rate->ratio = channelRate.ratio;
    rate->connectedSeconds = static_cast<double>(channelRate.connectedSeconds);
    return 0;
}

int KVProxyClientChannelstate(CProxyClient* handle, unsigned short localPort, int* state)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(state);
    // 1 connected, 0 on its way, 2 none: the core's codes are the states.
    *state = facade(handle)->queryRemoteInfo(localPort, nullptr);
    return 0;
}

int KVProxyClientState(CProxyClient* handle, int* state)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(state);
    *state = facade(handle)->getState();
    return 0;
}

int KVProxyClientServerState(CProxyClient* handle, const char* deviceId, int* state)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(state);
    *state = facade(handle)->getState(deviceId);
    return 0;
}

int KVProxyClientQueryRemoetInfo(CProxyClient* handle, unsigned short localPort, KVProxyRemoteInfo* info)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(info);
    PtcpRemoteInfo remote{};
    if (facade(handle)->queryRemoteInfo(localPort, &remote) != 1) {
        KORVEL_NAT_LOG(logLevelError, "Current P2P Channel has not created!\n");
        return -1;
    }
    copyText(info->deviceId, remote.deviceId);
    copyText(info->remoteAddress, remote.remoteAddress);
    info->remotePort = remote.remotePort;
    return 0;
}

int KVProxySetOption(CProxyClient* handle, unsigned int option, int value)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NAT_LOG(logLevelTrace, "KVProxySetOption option:%d, value:%d\n", int(option), value);
    if (option > kLastOption) {
        KORVEL_NAT_LOG(logLevelError, "invalid p2p option[%u]!\n", option);
        return -1;
    }
    return facade(handle)->setOption(int(option), value) ? 0 : -1;
}

int KVProxyGetOption(CProxyClient* handle, unsigned int option)
{
    KORVEL_NEED_HANDLE(handle, -1);
    if (option > kLastOption) {
        KORVEL_NAT_LOG(logLevelError, "invalid p2p option[%u]!\n", option);
        return -1;
    }
    return facade(handle)->getOption(int(option));
}

int KVProxySetLogLevel(CProxyClient* handle, int level)
{
    KORVEL_NEED_HANDLE(handle, -1);
    Korvel::Tou::CProxyClient::setLogLevel(level);
    return 0;
}

bool KVProxyGetDeviceInfo(CProxyClient* handle, const char* deviceId, int length, char* buffer)
{
    KORVEL_NEED_HANDLE(handle, false);
    return facade(handle)->getDeviceInfo(deviceId, length, buffer);
}

int KVProxyRegP2PTraversalInfoHandler(CProxyClient* handle, KVProxyTraversalInfoHandler handler)
{
    KORVEL_NEED_HANDLE(handle, -1);
    facade(handle)->regP2PTraversalInfoHandler(handler);
    return 0;
}

} // extern "C"
