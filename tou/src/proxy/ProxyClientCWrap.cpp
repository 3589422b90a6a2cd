// The plain functions of the proxy client: check the handle and the
// pointers, convert between the interface's types and the core's, forward.

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "KVProxy.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/proxy/ProxyClient.h"
#include "korvel/tou/proxy/ProxyHandleTable.h"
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

using Korvel::Tou::CProxyHandleTable;

CProxyHandleTable::Handle handleNumber(CProxyClient* handle)
{
    return reinterpret_cast<CProxyHandleTable::Handle>(handle);
}

// A local port as the interface takes it: an int that must name a TCP port
// or 0 (any); its low bits alone would turn 65536 into "any" and -1 into 65535.
bool validLocalPort(int port)
{
    return port >= 0 && port <= 65535;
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
    std::unique_ptr<Korvel::Tou::CProxyClient> client(new Korvel::Tou::CProxyClient(
        buffer, serverPort, passwordKey, PortEventHandler(&defaultPortEventHandler), clientName));
    // The handle is a number, not the client's address (see CProxyHandleTable).
    const CProxyHandleTable::Handle handle = CProxyHandleTable::instance().add(std::move(client));
    if (handle == 0) {
        KORVEL_NAT_LOG(logLevelError, "SDK KVProxyClientInit no handle left!\n");
    }
    return reinterpret_cast<CProxyClient*>(handle);
}

} // namespace

// Declares `client`, the live client behind the handle, or answers failure.
#define KORVEL_NEED_HANDLE(handle, failure)                                                                  \
    const CProxyHandleTable::CCall call(CProxyHandleTable::instance(), handleNumber(handle));                \
    Korvel::Tou::CProxyClient* const client = call.client();                                                 \
    do {                                                                                                     \
        if (!client) {                                                                                       \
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
    CProxyHandleTable::instance().release(handleNumber(handle));
}

// The arguments of an added port that no mapping could serve. A NULL device
// id goes on to the core, which refuses it with its own message.
#define KORVEL_NEED_PORT_ARGUMENTS(deviceId, remotePort, localPort)                                          \
    do {                                                                                                     \
        if (!validLocalPort(*(localPort)) || ((deviceId) != nullptr && *(deviceId) == '\0') ||               \
            (remotePort) == 0) {                                                                             \
            KORVEL_NAT_LOG(logLevelError, "SDK client invalid param!please check input param!\n");           \
            return -1;                                                                                       \
        }                                                                                                    \
    } while (0)

int KVProxyClientAddPort(CProxyClient* handle, const char* deviceId, unsigned short remotePort,
                         int* localPort)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(localPort);
    KORVEL_NEED_PORT_ARGUMENTS(deviceId, remotePort, localPort);
    unsigned short port = static_cast<unsigned short>(*localPort);
    const bool added = client->addPort(deviceId, remotePort, &port, 0);
    *localPort = port;
    return added ? 0 : -1;
}

int KVProxyClientAddPortSync(CProxyClient* handle, const char* deviceId, unsigned short remotePort,
                             int* localPort, unsigned int timeoutMs)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(localPort);
    KORVEL_NEED_PORT_ARGUMENTS(deviceId, remotePort, localPort);
    unsigned short port = static_cast<unsigned short>(*localPort);
    const bool connected = client->addPortSync(deviceId, remotePort, &port, timeoutMs, 0);
    *localPort = port;
    return connected ? 0 : -1;
}

int KVProxyClientDelPort(CProxyClient* handle, unsigned short localPort)
{
    KORVEL_NEED_HANDLE(handle, -1);
    return client->deletePort(localPort) ? 0 : -1;
}

int KVProxyClientQueryRate(CProxyClient* handle, unsigned short localPort, KVProxyRate* rate)
{
    const CProxyHandleTable::CCall call(CProxyHandleTable::instance(), handleNumber(handle));
    Korvel::Tou::CProxyClient* const client = call.client();
    if (client == nullptr || rate == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "client sdk uninit or unvalid param!\n");
        return -1;
    }
    PtcpChannelRate channelRate{};
    if (client->queryRate(localPort, &channelRate) != 1) {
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
    *state = client->queryRemoteInfo(localPort, nullptr);
    return 0;
}

int KVProxyClientState(CProxyClient* handle, int* state)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(state);
    *state = client->getState();
    return 0;
}

int KVProxyClientServerState(CProxyClient* handle, const char* deviceId, int* state)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(state);
    *state = client->getState(deviceId);
    return 0;
}

// The C record's layout is fixed for its callers; the core's record beneath
// it is copied in field by field, so each text must fit whole and the port
// must widen without loss.
static_assert(offsetof(KVProxyRemoteInfo, deviceId) == 0 &&
                  offsetof(KVProxyRemoteInfo, remoteAddress) == 64 &&
                  offsetof(KVProxyRemoteInfo, remotePort) == 128 && sizeof(KVProxyRemoteInfo) == 132,
              "KVProxyRemoteInfo changed its layout");
static_assert(sizeof(KVProxyRemoteInfo::deviceId) == sizeof(PtcpRemoteInfo::deviceId) &&
                  sizeof(KVProxyRemoteInfo::remoteAddress) == sizeof(PtcpRemoteInfo::remoteAddress),
              "a remote text would be cut between the core and the C record");
static_assert(std::numeric_limits<decltype(PtcpRemoteInfo::remotePort)>::max() <=
                  std::numeric_limits<decltype(KVProxyRemoteInfo::remotePort)>::max(),
              "the remote port would not fit the C record");

int KVProxyClientQueryRemoetInfo(CProxyClient* handle, unsigned short localPort, KVProxyRemoteInfo* info)
{
    KORVEL_NEED_HANDLE(handle, -1);
    KORVEL_NEED_POINTER(info);
    PtcpRemoteInfo remote{};
    if (client->queryRemoteInfo(localPort, &remote) != 1) {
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
    return client->setOption(int(option), value) ? 0 : -1;
}

int KVProxyGetOption(CProxyClient* handle, unsigned int option)
{
    KORVEL_NEED_HANDLE(handle, -1);
    if (option > kLastOption) {
        KORVEL_NAT_LOG(logLevelError, "invalid p2p option[%u]!\n", option);
        return -1;
    }
    return client->getOption(int(option));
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
    return client->getDeviceInfo(deviceId, length, buffer);
}

int KVProxyRegP2PTraversalInfoHandler(CProxyClient* handle, KVProxyTraversalInfoHandler handler)
{
    KORVEL_NEED_HANDLE(handle, -1);
    client->regP2PTraversalInfoHandler(handler);
    return 0;
}

} // extern "C"
