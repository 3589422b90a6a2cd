#include "p2psdk/P2PClientImpl.h"

#include "korvel/tou/p2psdk/HttpQuery.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/Notify.h"
#include "p2psdk/QueryExchange.h"
#include "p2psdk/SignallingRequest.h"

#include <korvel/nattraver/Log.h>

#include <cstdlib>
#include <cstring>

namespace Korvel::Tou {

namespace {

using NATTraver::logLevelError;
using NATTraver::logLevelTrace;

// Answers read per poll: a burst is taken at once, a flood cannot hold the thread.
constexpr int kReadsPerPoll = 32;

// Copies the message's body into buf, terminated; false (buf untouched) when
// it does not fit with its terminating zero.
bool copyBody(const P2PHttpMsg& msg, int bufLen, char* buf, const char* success)
{
    if (msg.contentLength >= bufLen || msg.contentLength < 0) {
        KORVEL_NAT_LOG(logLevelError, "Buffer Overflow\n");
        return false;
    }
    // Cleared whole, so nothing of an earlier answer survives behind this one.
    memset(buf, 0, static_cast<size_t>(bufLen));
    if (msg.contentLength > 0) {
        memcpy(buf, msg.body, static_cast<size_t>(msg.contentLength));
    }
    KORVEL_NAT_LOG(logLevelTrace, "%s", success);
    return true;
}

} // namespace

IP2PClient* createP2PClient(INotify* owner)
{
    setKvMethodMode(1);
    if (owner == nullptr) {
        return nullptr;
    }
    return new CP2PClientImpl(owner);
}

CP2PClientImpl::CP2PClientImpl(INotify* owner)
    : m_owner(owner), m_udp(new CUdpClient(this)), m_clockOffset(0), m_lanHost(kLanBroadcastHost),
      m_lanPort(kLanBroadcastPort), m_deviceInfoLanMs(kDeviceInfoLanMs)
{
    m_udp->start(nullptr);
}

CP2PClientImpl::~CP2PClientImpl()
{
    delete m_udp;
}

void CP2PClientImpl::close()
{
    // Ends in onClose, which frees this object.
    m_udp->close();
}

int CP2PClientImpl::onClose()
{
    if (m_owner != nullptr) {
        m_owner->onEvent(0);
    }
    delete this;
    return 0;
}

void CP2PClientImpl::setLanTarget(const std::string& host, uint16_t port)
{
    m_lanHost = host;
    m_lanPort = port;
}

std::optional<bool> CP2PClientImpl::probe(const P2PConfig& server, const std::string& path,
                                          const std::string& host, int port, int timeoutMs)
{
    HttpQueryRequest request = queryRequest(server, path, true);
    P2PResponse answer;
    if (!HttpQuery({}, request, host.c_str(), port, answer, timeoutMs)) {
        return std::nullopt;
    }
    return answer.status == 200;
}

bool CP2PClientImpl::isServerOnline(const P2PConfig& server, int timeoutMs)
{
    const std::optional<bool> online =
        probe(server, "/probe/p2psrv", server.serverAddress, server.serverPort, timeoutMs);
    if (online) {
        KORVEL_NAT_LOG(logLevelTrace, *online ? "server<%s:%d> is online\n" : "server<%s:%d> is offline\n",
                       server.serverAddress.c_str(), server.serverPort);
    }
    return online.value_or(false);
}

bool CP2PClientImpl::findDeviceServer(const P2PConfig& server, const char* deviceId, int timeoutMs,
                                      std::string& host, int& port)
{
    if (deviceId == nullptr) {
        return false;
    }
    HttpQueryRequest request = queryRequest(server, std::string("/online/p2psrv/") + deviceId, true);
    P2PResponse answer;
    if (!HttpQuery({}, request, server.serverAddress.c_str(), server.serverPort, answer, timeoutMs)) {
        return false;
    }
    const auto us = answer.body.find("US");
    if (us == answer.body.end() || us->second.empty()) {
        return false;
    }
    KORVEL_NAT_LOG(logLevelTrace, "find device<%s> @ p2psrv us[%s]\n", deviceId, us->second.c_str());
    const size_t colon = us->second.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = colon == 0 ? server.serverAddress : us->second.substr(0, colon);
    char* end = nullptr;
    const char* digits = us->second.c_str() + colon + 1;
    const long value = strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || value < 1 || value > 65535) {
        KORVEL_NAT_LOG(logLevelError, "invalid server port in us[%s]\n", us->second.c_str());
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

bool CP2PClientImpl::isDeviceOnline(const P2PConfig& server, const char* deviceId, int timeoutMs)
{
    std::string host;
    int port = 0;
    if (!findDeviceServer(server, deviceId, timeoutMs, host, port)) {
        return false;
    }
    const std::optional<bool> online =
        probe(server, std::string("/probe/device/") + deviceId, host, port, timeoutMs);
    if (online) {
        KORVEL_NAT_LOG(logLevelTrace, *online ? "device<%s> is online\n" : "device<%s> is offline\n",
                       deviceId);
    }
    return online.value_or(false);
}

bool CP2PClientImpl::getDeviceInfo(const P2PConfig& server, const char* deviceId, int bufLen, char* buf,
                                   int timeoutMs)
{
    if (buf == nullptr || bufLen <= 0) {
        KORVEL_NAT_LOG(logLevelError, "Invalid parameter\n");
        return false;
    }
    const bool fromServer = getFromServer(server, deviceId, bufLen, buf, timeoutMs);
    const bool fromDevice = getFromDevice(deviceId, bufLen, buf, m_deviceInfoLanMs);
    return fromServer || fromDevice;
}

bool CP2PClientImpl::getFromServer(const P2PConfig& server, const char* deviceId, int bufLen, char* buf,
                                   int timeoutMs)
{
    if (buf == nullptr || bufLen <= 0 || deviceId == nullptr) {
        return false;
    }
    std::string host;
    int port = 0;
    if (!findDeviceServer(server, deviceId, timeoutMs, host, port)) {
        return false;
    }
    HttpQueryRequest request = queryRequest(server, std::string("/info/device/") + deviceId, true);
    // The body is handed on as it came, so the answer is kept as a message.
    char answer[kHttpMsgBufferSize + 1];
    P2PHttpMsg msg;
    if (!HttpQueryMessage({}, request, host.c_str(), port, answer, msg, timeoutMs) ||
        msg.kind != kHttpMsgResponse || msg.status != 200) {
        return false;
    }
    return copyBody(msg, bufLen, buf, "Get From Server Success\n");
}

bool CP2PClientImpl::getFromDevice(const char* deviceId, int bufLen, char* buf, int timeoutMs)
{
    if (buf == nullptr || bufLen <= 0 || deviceId == nullptr) {
        return false;
    }
    const std::string data = std::string("KVGET /info/device/") + deviceId + " HTTP/1.1\r\n\r\n";
    if (data.size() > static_cast<size_t>(kHttpMsgBufferSize)) {
        return false;
    }
    CQueryExchange exchange({}, m_lanHost.c_str(), m_lanPort);
    exchange.acceptAnySender();
    // The option needs a descriptor, which a fresh socket gets only now.
    if (!exchange.enableBroadcast()) {
        return false;
    }
    char answer[kHttpMsgBufferSize + 1];
    P2PHttpMsg msg;
    const int got =
        exchange.query(data.data(), static_cast<int>(data.size()), answer, sizeof(answer), timeoutMs,
                       [&](const char* bytes, int size) { return parseHttpMsg(&msg, bytes, size) > 0; });
    if (got <= 0 || msg.kind != kHttpMsgResponse || msg.status != 200) {
        return false;
    }
    return copyBody(msg, bufLen, buf, "Get From Device Success\n");
}

bool CP2PClientImpl::sendRequest(const P2PConfig& target, P2PRequest& request, bool auth)
{
    const HttpQueryRequest query = makeQueryRequest(target, request, auth);
    char data[kHttpMsgBufferSize];
    const int length = buildRequestDatagram(query, m_clockOffset, data, sizeof(data));
    if (length <= 0) {
        return false;
    }
    NATTraver::Address to;
    if (!serverAddress(target.serverAddress, target.serverPort, to)) {
        return false;
    }
    return m_udp->sendTo(data, length, to) >= 0;
}

void CP2PClientImpl::onPacket()
{
    char data[kHttpMsgBufferSize + 1];
    for (int i = 0; i < kReadsPerPoll; ++i) {
        NATTraver::Address from;
        const int length = m_udp->recvFrom(data, kHttpMsgBufferSize, from);
        if (length <= 0) {
            return;
        }
        data[length] = '\0';
        P2PResponse response;
        P2PHttpMsg msg;
        if (!readResponse(data, length, response, true, msg)) {
            continue;
        }
        // The server's clock is learned before the owner hears of the 401:
        // the owner may send again at once, on another thread, and a request
        // signed with the old clock is refused again.
        learnClockOffset(msg, m_clockOffset);
        if (m_owner != nullptr) {
            m_owner->onResponse(response);
        }
    }
}

} // namespace Korvel::Tou
