#include "ScriptedDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "korvel/component/ComponentFactory.h"
#include "korvel/nattraver/iceagent/IceAgent.h"
#include "relay/WireText.h"

namespace Korvel::Testing {

namespace {

using NATTraver::IceAgentConfig;

uint64_t nowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// "host,host:port" into (host, port) pairs; hosts inverted bit by bit when asked.
std::vector<std::pair<std::string, int>> addressList(const std::string& value, bool inverted)
{
    std::vector<std::pair<std::string, int>> out;
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) {
        return out;
    }
    const int port = std::atoi(value.c_str() + colon + 1);
    std::stringstream hosts(value.substr(0, colon));
    std::string host;
    while (std::getline(hosts, host, ',')) {
        in_addr a{};
        if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
            continue;
        }
        if (inverted) {
            a.s_addr = ~a.s_addr;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof(text));
        out.emplace_back(text, port);
    }
    return out;
}

std::string identify(const uint8_t (&id)[8])
{
    std::string text;
    char part[8];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(part, sizeof(part), i == 0 ? "%x" : " %x", id[i]);
        text += part;
    }
    return text;
}

void readIdentify(const std::string& text, uint8_t (&id)[8])
{
    std::stringstream in(text);
    for (int i = 0; i < 8; ++i) {
        unsigned value = 0;
        if (!(in >> std::hex >> value)) {
            break;
        }
        id[i] = static_cast<uint8_t>(value);
    }
}

} // namespace

CScriptedDevice::CScriptedDevice(const Options& options) : m_options(options)
{
    std::random_device random;
    for (uint8_t& b : m_localId) {
        b = static_cast<uint8_t>(random() % 255);
    }
    m_mainFd = bindUdpSocket(options.bindIp, 0, m_mainPort);
    m_linkFd = bindUdpSocket(options.bindIp, 0, m_linkPort);
    if (options.lanPort != 0) {
        uint16_t bound = 0;
        m_lanFd = bindUdpSocket("0.0.0.0", options.lanPort, bound, true);
    }
    if (!ok()) {
        return;
    }
    m_pubIp = options.bindIp;
    m_pubPort = m_linkPort;
    if (options.stun) {
        learnPublicAddress();
    }
    NATTraver::CICEAgent::CFactory::instance();
    sendDatagram(m_mainFd, options.serverIp, options.serverPort,
                 "KVGET /setup/device/" + options.deviceId + " HTTP/1.1\r\nCSeq: 1\r\n\r\n");
    m_lastHeartbeatMs = nowMs();
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

CScriptedDevice::~CScriptedDevice()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_agent.reset();
    m_finishedAgent.reset();
    for (int fd : {m_mainFd, m_linkFd, m_lanFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::vector<std::string> CScriptedDevice::requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

bool CScriptedDevice::waitForRequest(const std::string& operation, int timeoutMs) const
{
    const uint64_t end = nowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        for (const std::string& r : requests()) {
            if (r == operation) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (nowMs() < end);
    return false;
}

void CScriptedDevice::learnPublicAddress()
{
    // A plain binding request; the answer's MAPPED-ADDRESS is the link socket's public face.
    uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 8; i < 20; ++i) {
        request[i] = static_cast<uint8_t>(i * 7);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        sendDatagram(m_linkFd, m_options.serverIp, m_options.serverPort,
                     std::string(reinterpret_cast<char*>(request), sizeof(request)));
        std::string bytes, ip;
        uint16_t port = 0;
        while (receiveDatagram(m_linkFd, bytes, ip, port, 300)) {
            const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
            if (bytes.size() < 32 || b[0] != 0x01 || b[1] != 0x01) {
                continue;
            }
            for (size_t at = 20; at + 12 <= bytes.size();
                 at += 4 + ((b[at + 2] << 8 | b[at + 3]) + 3) / 4 * 4) {
                if ((b[at] << 8 | b[at + 1]) == 0x0001) {
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, b + at + 8, text, sizeof(text));
                    m_pubIp = text;
                    m_pubPort = static_cast<uint16_t>(b[at + 6] << 8 | b[at + 7]);
                    return;
                }
            }
        }
    }
}

void CScriptedDevice::run()
{
    while (m_running) {
        std::vector<pollfd> fds{{m_mainFd, POLLIN, 0}, {m_lanFd, POLLIN, 0}};
        if (!m_checking) {
            fds.push_back(pollfd{m_linkFd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 10);
        if (fds[0].revents & POLLIN) {
            serveMain();
        }
        if (m_lanFd >= 0 && (fds[1].revents & POLLIN)) {
            serveLan();
        }
        if (fds.size() > 2 && (fds[2].revents & POLLIN)) {
            serveLink();
        }
        // Keeps the server's record, and the NAT mapping in front of the main socket, fresh.
        if (nowMs() - m_lastHeartbeatMs >= 1000) {
            m_lastHeartbeatMs = nowMs();
            sendDatagram(m_mainFd, m_options.serverIp, m_options.serverPort,
                         "GET /heartbeat/device/" + m_options.deviceId + " HTTP/1.1\r\n\r\n");
        }
    }
}

void CScriptedDevice::serveMain()
{
    std::string bytes, ip;
    uint16_t port = 0;
    while (receiveDatagram(m_mainFd, bytes, ip, port)) {
        WireMessage msg;
        if (!parseWire(bytes, msg) || msg.isResponse) {
            continue;
        }
        const std::string prefix = "/device/" + m_options.deviceId + "/";
        if (msg.path.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string operation = msg.path.substr(prefix.size());
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(operation);
        }
        if (operation == "p2p-channel") {
            sendDatagram(m_mainFd, ip, port, wireAnswer(msg.cseq, 100, "Trying"));
            answerP2P(msg.cseq, msg.body);
            sendDatagram(m_mainFd, ip, port, wireAnswer(msg.cseq, 200, "Server Nat Info!", [&] {
                             const std::string pub = m_options.advertise.empty()
                                                         ? m_pubIp + ":" + std::to_string(m_pubPort)
                                                         : m_options.advertise;
                             if (m_options.version.empty()) {
                                 return wireBody({{"Identify", identify(m_localId)}, {"PubAddr", pub}});
                             }
                             return wireBody({{"Identify", identify(m_localId)},
                                              {"IpEncrpt", "true"},
                                              {"PubAddr", pub},
                                              {"version", m_options.version}});
                         }()));
        } else if (operation == "relay-channel") {
            answerRelay(msg.cseq, msg.body);
        }
    }
}

void CScriptedDevice::answerP2P(int cseq, const std::string& body)
{
    if (!m_options.runChecks) {
        return;
    }
    if (m_agent && m_checkedCSeq == cseq) {
        return; // a resend of the request being checked: answered again, not checked again
    }
    m_checkedCSeq = cseq;
    m_checking = false;
    m_agent.reset();
    m_finishedAgent.reset();
    IceAgentConfig config{};
    config.socket = m_linkFd;
    std::memcpy(config.localId, m_localId, 8);
    readIdentify(wireBodyValue(body, "Identify"), config.peerId);
    config.timeoutMs = m_options.iceTimeoutMs;
    std::vector<std::pair<std::string, int>> candidates;
    if (m_options.useLocalAddr) {
        candidates = addressList(wireBodyValue(body, "LocalAddr"), wireBodyValue(body, "IpEncrpt") == "true");
    }
    for (const auto& pub : addressList(wireBodyValue(body, "PubAddr"), false)) {
        candidates.push_back(pub);
    }
    for (const auto& c : candidates) {
        if (config.count >= NATTraver::kIceMaxCandidates) {
            break;
        }
        NATTraver::IceCandidate& e = config.entries[config.count++];
        std::snprintf(e.host, sizeof(e.host), "%s", c.first.c_str());
        e.port = e.portLow = e.portHigh = c.second;
    }
    if (config.count == 0) {
        return;
    }
    m_agent = Component::createComponent<NATTraver::IICEAgent>(Component::ClassID{"Local"},
                                                               Component::localServerInfo);
    if (!m_agent) {
        return;
    }
    m_agent->setConfig(&config);
    m_agent->setConnInfoHandler(NATTraver::ConnectionInfoHandler(&CScriptedDevice::onIce), this);
    const bool invert = m_options.invertChecks < 0 ? !m_options.version.empty() : m_options.invertChecks != 0;
    if (invert) {
        m_agent->setInvertMode();
    }
    m_iceResult = -1;
    m_checking = true;
    if (!m_agent->startConnectCheck()) {
        m_checking = false;
    }
}

void CScriptedDevice::onIce(int result, NATTraver::ConnectionInfo*, void* user)
{
    auto* self = static_cast<CScriptedDevice*>(user);
    self->m_iceResult = result;
    self->m_checking = false;
}

void CScriptedDevice::answerRelay(int cseq, const std::string& body)
{
    const auto agent = addressList(wireBodyValue(body, "agentAddr"), false);
    if (agent.empty()) {
        return;
    }
    sendDatagram(m_linkFd, agent[0].first, static_cast<uint16_t>(agent[0].second),
                 wireAnswer(cseq, 200, "Server Nat Info!", wireBody({{"version", "5.0.0"}})));
}

void CScriptedDevice::serveLan()
{
    std::string bytes, ip;
    uint16_t port = 0;
    while (receiveDatagram(m_lanFd, bytes, ip, port)) {
        WireMessage msg;
        if (!parseWire(bytes, msg) || msg.isResponse ||
            msg.path != "/device/" + m_options.deviceId + "/local-channel") {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back("local-channel");
        }
        sendDatagram(m_linkFd, ip, port, wireAnswer(0, 200, "OK"));
    }
}

void CScriptedDevice::serveLink()
{
    std::string bytes, ip;
    uint16_t port = 0;
    while (!m_checking && receiveDatagram(m_linkFd, bytes, ip, port)) {
        if (bytes.size() >= 8 && (bytes.compare(0, 5, "HTTP/") == 0 || bytes.compare(0, 2, "KV") == 0)) {
            continue;
        }
        // Late check datagrams of the ICE exchange are no data.
        if (bytes.size() >= 20 &&
            ((bytes[4] == 0x21 && bytes[5] == 0x12) ||
             (static_cast<uint8_t>(bytes[4]) == 0xDE && static_cast<uint8_t>(bytes[5]) == 0xED))) {
            continue;
        }
        sendDatagram(m_linkFd, ip, port, bytes);
        ++m_echoed;
    }
}

} // namespace Korvel::Testing
