#include "p2psdk/P2PDeviceImpl.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/p2psdk/HttpQuery.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/Notify.h"
#include "korvel/tou/channel/ProxyServerConfig.h"

namespace Korvel::Tou {

namespace {

std::atomic<uint16_t> g_lanPort{kLanBroadcastPort};

// Datagrams read per poll: a burst is taken at once, a flood cannot hold the thread.
constexpr int kReadsPerPoll = 32;

bool localListenerWanted(const Memory::TSharedPtr<CProxyServerConfig>& options)
{
    return options && options->getConfig(CProxyServerConfig::optionLocal) != 0;
}

// The first part of text is the device id, followed by a blank or nothing: a
// request for "abc1" is not one for "abc".
bool namesDevice(const std::string& part, const std::string& deviceId)
{
    if (part.compare(0, deviceId.size(), deviceId) != 0) {
        return false;
    }
    return part.size() == deviceId.size() || part[deviceId.size()] == ' ';
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

void setP2PDeviceLanPort(uint16_t port)
{
    g_lanPort = port;
}

uint16_t getP2PDeviceLanPort()
{
    return g_lanPort;
}

IP2PDevice* createP2PDevice(const char* deviceId, INotify* owner,
                            Memory::TSharedPtr<CProxyServerConfig> options)
{
    setKvMethodMode(1);
    if (deviceId == nullptr || owner == nullptr) {
        return nullptr;
    }
    return new CP2PDeviceImpl(deviceId, owner, options);
}

CP2PDeviceImpl::CP2PDeviceImpl(const char* deviceId, INotify* owner,
                               const Memory::TSharedPtr<CProxyServerConfig>& options)
    : m_udp(new CUdpClient(this)), m_deviceId(deviceId), m_owner(owner), m_state(stateIdle), m_dsPort(0),
      m_startRequested(false), m_stopRequested(false), m_lastAnswerTime(0), m_heartbeatAnswered(true),
      m_broadcastBound(false), m_options(options), m_heartbeatRetries(0), m_lanPort(g_lanPort),
      m_queryLimitMs(kQueryTimeoutMs)
{
    if (localListenerWanted(m_options)) {
        m_broadcastBound = m_udp->bindBroadCastPort(m_lanPort);
    }
    m_udp->start(nullptr);
}

CP2PDeviceImpl::~CP2PDeviceImpl()
{
    delete m_udp;
}

void CP2PDeviceImpl::setTestClock(Clock clock, ArmTimer armTimer)
{
    m_clock = clock;
    m_armTimer = std::move(armTimer);
    if (clock) {
        m_msgFilter.setClock([clock] { return static_cast<int64_t>(clock()); });
    }
}

void CP2PDeviceImpl::setTestSend(Send send)
{
    m_send = std::move(send);
}

int CP2PDeviceImpl::sendOnMain(const char* data, int length, const NATTraver::Address& to)
{
    return m_send ? m_send(data, length, to) : m_udp->sendTo(data, length, to);
}

int64_t CP2PDeviceImpl::nowSeconds() const
{
    // Monotonic: a step of the system time neither disconnects the device nor
    // hides a lost server.
    const uint64_t ms = m_clock ? m_clock() : Infra::monotonicMilliseconds();
    return static_cast<int64_t>(ms / 1000);
}

void CP2PDeviceImpl::armTimer(int seconds)
{
    if (m_armTimer) {
        m_armTimer(seconds);
    } else {
        m_udp->setTimer(seconds);
    }
}

void CP2PDeviceImpl::close()
{
    // Ends in onClose, which frees this object.
    m_udp->close();
}

int CP2PDeviceImpl::onClose()
{
    if (m_owner != nullptr) {
        m_owner->onEvent(0);
    }
    delete this;
    return 0;
}

bool CP2PDeviceImpl::start(const P2PConfig& config)
{
    if (m_state != stateIdle) {
        return false;
    }
    {
        Infra::CMutexGuard guard(m_configLock);
        m_config = config;
    }
    m_startRequested = true;
    armTimer(0);
    return true;
}

bool CP2PDeviceImpl::stop()
{
    m_stopRequested = true;
    armTimer(0);
    return true;
}

bool CP2PDeviceImpl::isOnline()
{
    return m_state == stateOnline;
}

std::string CP2PDeviceImpl::heartbeatText(const std::string& info) const
{
    std::string text = "GET /heartbeat/device/" + m_deviceId + " HTTP/1.1\r\n";
    if (!info.empty()) {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(info.size()) + "\r\n";
    }
    text += "\r\n";
    return text + info;
}

bool CP2PDeviceImpl::setDeviceInfo(const char* info)
{
    if (info == nullptr) {
        KORVEL_NAT_LOG(1, "Invalid parameter\n");
        return false;
    }
    const std::string text(info);
    // Refused here when the heartbeat carrying it would not fit its datagram,
    // rather than accepted and wiped at the next heartbeat.
    if (text.size() > kMaxInfoLength || heartbeatText(text).size() > kMaxInfoLength) {
        KORVEL_NAT_LOG(1, "DeviceInfo length is out of range\n");
        return false;
    }
    Infra::CMutexGuard guard(m_infoLock);
    m_deviceInfo = text;
    return true;
}

void CP2PDeviceImpl::reportRefusal(int status)
{
    if (m_owner == nullptr) {
        return;
    }
    if (status == 401) {
        m_owner->onEvent(3);
    } else if (status == 403) {
        m_owner->onEvent(4);
    }
}

void CP2PDeviceImpl::onTimer()
{
    if (m_startRequested.exchange(false)) {
        KORVEL_NAT_LOG(4, "device start!\n");
        m_state = stateGetServer;
        m_heartbeatAnswered = true;
    }
    if (m_stopRequested.exchange(false)) {
        KORVEL_NAT_LOG(4, "device stop!\n");
        if (m_owner != nullptr) {
            m_owner->onEvent(2);
        }
        m_state = stateIdle;
    }
    if (m_state == stateGetServer) {
        int status = 0;
        if (!getServer(status)) {
            reportRefusal(status);
            KORVEL_NAT_LOG(4, "get server fail, retrying...\n");
            armTimer(kRetrySeconds);
            return;
        }
        m_state = stateRegistering;
    }
    if (m_state == stateRegistering) {
        int status = 0;
        setupDevice(status);
        KORVEL_NAT_LOG(4, "device setup return %d\n", status);
        if (status != 200) {
            reportRefusal(status);
            KORVEL_NAT_LOG(4, "setup fail, re-get server\n");
            m_state = stateGetServer;
            armTimer(kRetrySeconds);
            return;
        }
        // The time first: the server's answers are read once the state says online.
        m_lastAnswerTime = nowSeconds();
        m_state = stateOnline;
        if (m_owner != nullptr) {
            m_owner->onEvent(1);
        }
    }
    if (m_state != stateOnline) {
        return;
    }
    if (nowSeconds() - m_lastAnswerTime >= kDisconnectSeconds) {
        KORVEL_NAT_LOG(4, "device disconnected!\n");
        if (m_owner != nullptr) {
            m_owner->onEvent(2);
        }
        m_state = stateGetServer;
        armTimer(0);
        return;
    }
    if (!m_heartbeatAnswered) {
        const int sent = m_heartbeatRetries++;
        if (sent < kHeartbeatSends) {
            sendHeatbeat();
            armTimer(kHeartbeatWaitSeconds);
        } else {
            m_heartbeatAnswered = true;
            armTimer(kHeartbeatPauseSeconds);
            m_heartbeatRetries = 0;
        }
    } else if (m_heartbeatRetries == 0) {
        m_heartbeatRetries = 1;
        sendHeatbeat();
        armTimer(kHeartbeatWaitSeconds);
    } else {
        armTimer(kHeartbeatPauseSeconds);
        m_heartbeatRetries = 0;
    }
}

bool CP2PDeviceImpl::getServer(int& status)
{
    P2PConfig config;
    {
        Infra::CMutexGuard guard(m_configLock);
        config = m_config;
    }
    HttpQueryRequest request;
    request.method = kQueryGet;
    request.path = "/online/p2psrv/" + m_deviceId;
    request.auth = true;
    request.username = m_deviceId;
    request.password = config.passwordKey;
    P2PResponse answer;
    if (!HttpQuery({}, request, config.serverAddress.c_str(), config.serverPort & 0xFFFF, answer,
                   m_queryLimitMs)) {
        return false;
    }
    status = answer.status;
    const auto ds = answer.body.find("DS");
    if (ds == answer.body.end() || ds->second.empty()) {
        return false;
    }
    KORVEL_NAT_LOG(4, "get p2psrv ds %s\n", ds->second.c_str());
    const size_t colon = ds->second.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = colon == 0 ? config.serverAddress : ds->second.substr(0, colon);
    char* end = nullptr;
    const char* digits = ds->second.c_str() + colon + 1;
    const long port = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || port < 1 || port > 65535) {
        KORVEL_NAT_LOG(1, "invalid server port in ds[%s]\n", ds->second.c_str());
        return false;
    }
    // The sender check of every later datagram compares dotted text.
    NATTraver::Address resolved(host.c_str(), static_cast<uint16_t>(port));
    if (!resolved.isValid() || resolved.isIpv6()) {
        KORVEL_NAT_LOG(1, "ds host[%s] has no IPv4 address\n", host.c_str());
        return false;
    }
    Infra::CMutexGuard guard(m_configLock);
    m_dsAddress = resolved.getIp();
    m_dsPort = static_cast<int>(port);
    return true;
}

bool CP2PDeviceImpl::dsEndpoint(std::string& address, int& port)
{
    Infra::CMutexGuard guard(m_configLock);
    address = m_dsAddress;
    port = m_dsPort;
    return !address.empty() && port > 0;
}

bool CP2PDeviceImpl::setupDevice(int& status)
{
    std::string address;
    int port = 0;
    if (!dsEndpoint(address, port)) {
        return false;
    }
    HttpQueryRequest request;
    request.method = kQueryGet;
    request.path = "/setup/device/" + m_deviceId;
    request.auth = true;
    request.username = m_deviceId;
    {
        Infra::CMutexGuard guard(m_configLock);
        request.password = m_config.passwordKey;
    }
    P2PResponse answer;
    // On the main socket, so the server learns the endpoint it forwards to.
    if (!HttpQuery(m_udp->getSocket(), request, address.c_str(), port, answer, m_queryLimitMs)) {
        return false;
    }
    status = answer.status;
    return true;
}

void CP2PDeviceImpl::sendHeatbeat()
{
    std::string text;
    {
        Infra::CMutexGuard guard(m_infoLock);
        text = heartbeatText(m_deviceInfo);
        if (text.size() > kMaxInfoLength) {
            m_deviceInfo.clear();
            KORVEL_NAT_LOG(1, "Info length is out of range, reset deviceInfo\n");
            return;
        }
    }
    // Marked unanswered before the send: the server's 200 may be read on
    // another thread before the send returns, and a mark after it would wipe
    // that answer out and send the heartbeat again.
    m_heartbeatAnswered = false;
    std::string address;
    int port = 0;
    if (dsEndpoint(address, port)) {
        sendOnMain(text.data(), static_cast<int>(text.size()),
                   NATTraver::Address(address.c_str(), static_cast<uint16_t>(port)));
    }
    KORVEL_NAT_LOG(4, "send heartbeat\n");
}

void CP2PDeviceImpl::onPacket()
{
    // One byte more than the largest message, so a whole one is never cut short.
    char data[kHttpMsgBufferSize + 1];
    for (int i = 0; i < kReadsPerPoll && m_state == stateOnline; ++i) {
        NATTraver::Address from;
        const int length = m_udp->recvFrom(data, kHttpMsgBufferSize, from);
        if (length <= 0) {
            return;
        }
        data[length] = '\0';
        onServerDatagram(data, length, from);
    }
}

void CP2PDeviceImpl::onServerDatagram(const char* data, int length, const NATTraver::Address& from)
{
    if (m_state != stateOnline) {
        return;
    }
    std::string address;
    int port = 0;
    if (!dsEndpoint(address, port) || address != from.getIp() || port != from.getPort()) {
        return;
    }
    P2PHttpMsg msg;
    if (parseHttpMsg(&msg, data, length) <= 0) {
        return;
    }
    if (msg.kind != kHttpMsgResponse) {
        onServerRequest(msg, from);
        return;
    }
    KORVEL_NAT_LOG(4, "recv %d %s\n", msg.status, msg.reason);
    if (msg.status == 401) {
        KORVEL_NAT_LOG(2, "Not heartbeat recv!\n");
    } else if (msg.status == 200) {
        m_lastAnswerTime = nowSeconds();
        m_heartbeatAnswered = true;
    } else {
        KORVEL_NAT_LOG(4, "device heartbeat fail, will re-get server right now!\n");
        m_startRequested = true;
        armTimer(0);
    }
}

void CP2PDeviceImpl::onServerRequest(const P2PHttpMsg& msg, const NATTraver::Address& from)
{
    const int seq = msg.cseq;
    MsgCacheEntry cached;
    if (m_msgFilter.findResponse(seq, cached) != nullptr) {
        int sent = -1;
        if (!cached.socket) {
            sent = sendOnMain(cached.text.data(), static_cast<int>(cached.text.size()), from);
        } else {
            sent =
                cached.socket->sendTo(cached.text.data(), static_cast<int>(cached.text.size()), cached.peer);
        }
        if (sent < 0) {
            KORVEL_NAT_LOG(1, "ReUse m_tou handle sendTo failed!\n");
        }
        return;
    }
    std::vector<std::string> parts;
    if (splitString(msg.target, '/', parts) < 3) {
        return;
    }
    P2PRequest request;
    request.seq = seq;
    request.deviceId = parts[1];
    request.path = parts[2];
    if (msg.contentLength > 0) {
        readMessageBody(msg, request.body);
    }
    if (m_msgFilter.existsRequest(seq)) {
        KORVEL_NAT_LOG(4, "request exist[%d]: op[%s] dev_id[%s]\n", seq, request.path.c_str(),
                       request.deviceId.c_str());
        return;
    }
    m_msgFilter.insertRequest(seq);
    KORVEL_NAT_LOG(4, "onRequest[%d]: op[%s] dev_id[%s]\n", seq, request.path.c_str(),
                   request.deviceId.c_str());
    if (m_owner != nullptr) {
        m_owner->onRequest(request);
    }
}

std::string CP2PDeviceImpl::lanInfoAnswer()
{
    Infra::CMutexGuard guard(m_infoLock);
    if (m_deviceInfo.empty()) {
        return "HTTP/1.1 404 Not Found\r\n\r\n";
    }
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(m_deviceInfo.size()) + "\r\n\r\n" + m_deviceInfo;
    if (text.size() > kMaxInfoLength) {
        return "HTTP/1.1 507 Insufficient Storage\r\n\r\n";
    }
    return text;
}

void CP2PDeviceImpl::onBroadCast()
{
    const bool wanted = localListenerWanted(m_options);
    if (!wanted && m_broadcastBound) {
        m_udp->closeBroadCastPort();
        m_broadcastBound = false;
        return;
    }
    if (wanted && !m_broadcastBound) {
        m_broadcastBound = m_udp->bindBroadCastPort(m_lanPort);
    }
    if (!m_broadcastBound) {
        return;
    }
    char data[kHttpMsgBufferSize + 1];
    NATTraver::Address from;
    const int length = m_udp->recvBroadCast(data, kHttpMsgBufferSize, from, 0);
    if (length <= 0) {
        return;
    }
    // Only the bytes received: nothing past them is read as text.
    onLanDatagram(std::string(data, static_cast<size_t>(length)), from);
}

void CP2PDeviceImpl::onLanDatagram(const std::string& text, const NATTraver::Address& from)
{
    std::vector<std::string> parts;
    if (splitString(text.c_str(), '/', parts) < 3) {
        return;
    }
    if (startsWith(parts[0], "info") && startsWith(parts[1], "device") && namesDevice(parts[2], m_deviceId)) {
        const std::string answer = lanInfoAnswer();
        if (sendOnMain(answer.data(), static_cast<int>(answer.size()), from) < 0) {
            KORVEL_NAT_LOG(1, "Send BroadCast Response Failed\n");
        } else {
            KORVEL_NAT_LOG(4, "Send BroadCast Response Success\n");
        }
        return;
    }
    if (startsWith(parts[0], "device") && parts[1] == m_deviceId && startsWith(parts[2], "local-channel")) {
        P2PRequest request;
        request.seq = 0;
        request.path = "local-channel";
        request.deviceId = m_deviceId;
        // The sender as the socket saw it: the link answers there.
        request.body["ClientIP"] = from.getIp();
        request.body["ClientPort"] = std::to_string(from.getPort());
        if (m_owner != nullptr) {
            m_owner->onRequest(request);
        }
    }
}

bool CP2PDeviceImpl::sendResponse(const P2PResponse& response,
                                  const Memory::TSharedPtr<NATTraver::Socket>& socket,
                                  const NATTraver::Address* peer)
{
    P2PHttpMsg msg;
    std::string bodyText;
    fillHttpResponse(response, &msg, bodyText);
    char text[kHttpMsgBufferSize];
    const int length = buildHttpMsg(&msg, text, sizeof(text));
    if (length <= 0) {
        return false;
    }
    KORVEL_NAT_LOG(4, "sendResponse[%d]: %d %s\n", response.seq, response.status, response.reason.c_str());
    if (socket && peer == nullptr) {
        return false;
    }
    const std::string answer(text, static_cast<size_t>(length));
    m_msgFilter.insertResponse(response.seq, answer.c_str(), socket, peer);
    if (!socket) {
        std::string address;
        int port = 0;
        if (!dsEndpoint(address, port)) {
            return false;
        }
        const NATTraver::Address server(address.c_str(), static_cast<uint16_t>(port));
        return sendOnMain(text, length, server) >= 0;
    }
    if (socket->sendTo(text, length, *peer) < 0) {
        KORVEL_NAT_LOG(1, "ReUse m_tou handle sendTo failed!\n");
        return false;
    }
    return true;
}

bool CP2PDeviceImpl::readDSAddr()
{
    FILE* file = std::fopen("DS.addr", "r");
    if (file == nullptr) {
        return false;
    }
    char address[256] = {};
    int port = 0;
    const int items = std::fscanf(file, "%255s %d", address, &port);
    std::fclose(file);
    if (items != 2) {
        return false;
    }
    KORVEL_NAT_LOG(4, "Read DS.addr [%s:%d]\n", address, port);
    Infra::CMutexGuard guard(m_configLock);
    m_dsAddress = address;
    m_dsPort = port;
    return true;
}

void CP2PDeviceImpl::writeDSAddr()
{
    std::string address;
    int port = 0;
    {
        Infra::CMutexGuard guard(m_configLock);
        address = m_dsAddress;
        port = m_dsPort;
    }
    FILE* file = std::fopen("DS.addr", "w");
    if (file == nullptr) {
        return;
    }
    std::fprintf(file, "%s %d", address.c_str(), port);
    std::fclose(file);
}

} // namespace Korvel::Tou
