#include "signalling/SignallingStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Korvel::Testing {

namespace {

constexpr uint64_t kDeviceAliveMs = 75000;
constexpr uint64_t kPendingMs = 20000;
const char* const kBlindIp = "127.0.0.2";
constexpr uint16_t kBlindPort = 9;

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool sameWord(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The path's segment after prefix, up to the next '/'.
std::string segmentAfter(const std::string& path, const std::string& prefix)
{
    const std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
}

// The message with body in place of its own, Content-Length to match.
std::string withBody(const std::string& bytes, const std::string& body)
{
    const size_t headEnd = bytes.find("\r\n\r\n");
    std::string head = bytes.substr(0, headEnd + 2);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    size_t at = 0;
    bool replaced = false;
    while ((at = head.find("\r\n", at)) != std::string::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        if (sameWord(head.substr(start, 15), "Content-Length:")) {
            head.replace(start, end + 2 - start, length);
            replaced = true;
            break;
        }
        at = end;
    }
    if (!replaced) {
        head += "Content-Type: \r\n" + length;
    }
    return head + "\r\n" + body;
}

// The body with its LocalAddr naming the blind port: the addresses stay, the
// port is one nobody answers on.
std::string blindLocalAddr(std::string body)
{
    const std::string open = "<LocalAddr>";
    const size_t start = body.find(open);
    const size_t end = body.find("</LocalAddr>");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return body;
    }
    const size_t colon = body.rfind(':', end);
    if (colon == std::string::npos || colon < start) {
        return body;
    }
    return body.replace(colon + 1, end - colon - 1, std::to_string(kBlindPort));
}

std::string utcText(time_t t)
{
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

CSignallingStandIn::CSignallingStandIn(uint16_t port, const std::string& bindIp)
{
    m_startMs = nowMs();
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    if (inet_pton(AF_INET, bindIp.c_str(), &address.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
    m_running = true;
    m_thread = std::thread(&CSignallingStandIn::run, this);
}

CSignallingStandIn::~CSignallingStandIn()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint64_t CSignallingStandIn::nowMs() const
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void CSignallingStandIn::setUnauthorizedFirst(bool on, int dateBehindSeconds)
{
    m_dateBehindSeconds = dateBehindSeconds;
    m_unauthorizedFirst = on;
}

void CSignallingStandIn::setRelayAddress(const std::string& hostPort)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_relayAddress = hostPort;
}

void CSignallingStandIn::setAnswer(const std::string& path, int status, const std::string& reason,
                                   const std::string& body)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[path] = FixedAnswer{status, reason, body};
}

bool CSignallingStandIn::findAnswer(const std::string& path, FixedAnswer& out) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_answers.find(path);
    if (found == m_answers.end()) {
        return false;
    }
    out = found->second;
    return true;
}

void CSignallingStandIn::clearAnswers()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.clear();
}

void CSignallingStandIn::registerDevice(const std::string& deviceId, const std::string& ip, uint16_t port,
                                        const std::string& info)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Device& device = m_devices[deviceId];
    device.ip = ip;
    device.port = port;
    device.lastHeardMs = nowMs();
    if (!info.empty()) {
        device.info = info;
    }
}

bool CSignallingStandIn::isDeviceRegistered(const std::string& deviceId) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_devices.find(deviceId);
    return found != m_devices.end() && nowMs() - found->second.lastHeardMs <= kDeviceAliveMs;
}

void CSignallingStandIn::setTrace(std::function<void(const Datagram&)> trace)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_trace = std::move(trace);
}

std::vector<CSignallingStandIn::Datagram> CSignallingStandIn::datagrams() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_datagrams;
}

std::vector<CSignallingStandIn::Datagram>
CSignallingStandIn::requestDatagrams(const std::string& pathPrefix) const
{
    std::vector<Datagram> found;
    for (const Datagram& datagram : datagrams()) {
        Request request;
        if (datagram.incoming && parseRequest(datagram.bytes, request) &&
            startsWith(request.path, pathPrefix)) {
            found.push_back(datagram);
        }
    }
    return found;
}

std::vector<CSignallingStandIn::Request> CSignallingStandIn::requests(const std::string& pathPrefix) const
{
    std::vector<Request> found;
    for (const Datagram& datagram : requestDatagrams(pathPrefix)) {
        Request request;
        parseRequest(datagram.bytes, request);
        found.push_back(request);
    }
    return found;
}

void CSignallingStandIn::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_datagrams.clear();
}

bool CSignallingStandIn::waitForRequests(const std::string& pathPrefix, size_t count, int timeoutMs) const
{
    const uint64_t end = nowMs() + static_cast<uint64_t>(timeoutMs);
    while (requestDatagrams(pathPrefix).size() < count) {
        if (nowMs() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool CSignallingStandIn::parseRequest(const std::string& bytes, Request& out)
{
    const size_t lineEnd = bytes.find("\r\n");
    if (lineEnd == std::string::npos || startsWith(bytes, "HTTP/")) {
        return false;
    }
    const std::string line = bytes.substr(0, lineEnd);
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    out = Request{};
    out.method = line.substr(0, first);
    out.path = line.substr(first + 1, second - first - 1);
    const std::string cseq = headerValue(bytes, "CSeq");
    out.hasCSeq = !cseq.empty();
    out.cseq = out.hasCSeq ? static_cast<int>(strtol(cseq.c_str(), nullptr, 10)) : 0;
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
        out.body = bytes.substr(headEnd + 4);
        const std::string length = headerValue(bytes, "Content-Length");
        if (!length.empty()) {
            const size_t n = static_cast<size_t>(strtoul(length.c_str(), nullptr, 10));
            if (n < out.body.size()) {
                out.body.resize(n);
            }
        }
    }
    return true;
}

std::string CSignallingStandIn::headerValue(const std::string& bytes, const std::string& name)
{
    const size_t headEnd = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, headEnd);
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && sameWord(line.substr(0, colon), name)) {
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') {
                ++value;
            }
            return line.substr(value);
        }
        at = end;
    }
    return std::string();
}

std::string CSignallingStandIn::bodyValue(const std::string& body, const std::string& key)
{
    const std::string open = "<" + key + ">";
    const size_t start = body.find(open);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = body.find("</" + key + ">", start);
    if (end == std::string::npos) {
        return std::string();
    }
    return body.substr(start + open.size(), end - start - open.size());
}

void CSignallingStandIn::run()
{
    char buffer[65536];
    while (m_running) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t got =
            recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            continue;
        }
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        handle(std::string(buffer, static_cast<size_t>(got)), ip, ntohs(from.sin_port));
    }
}

void CSignallingStandIn::record(bool incoming, const std::string& ip, uint16_t port, const std::string& bytes)
{
    std::function<void(const Datagram&)> trace;
    Datagram datagram{nowMs() - m_startMs, incoming, ip, port, bytes};
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_datagrams.push_back(datagram);
        trace = m_trace;
    }
    if (trace) {
        trace(datagram);
    }
}

void CSignallingStandIn::send(const std::string& ip, uint16_t port, const std::string& bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
        return;
    }
    // Only loopback, or the documentation ranges that tests use inside
    // network namespaces of their own: the stand-in never sends off this machine.
    const uint32_t host = ntohl(to.sin_addr.s_addr);
    const uint32_t net24 = host >> 8;
    if ((host >> 24) != 127 && net24 != 0xC00002 && net24 != 0xC63364 && net24 != 0xCB0071) {
        return;
    }
    record(false, ip, port, bytes);
    sendto(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void CSignallingStandIn::sendRaw(const std::string& ip, uint16_t port, const std::string& bytes)
{
    send(ip, port, bytes);
}

void CSignallingStandIn::answer(const std::string& ip, uint16_t port, int cseq, int status,
                                const std::string& reason, const std::string& body)
{
    const auto text = [&](int seq, int code, const std::string& words) {
        std::string out =
            "HTTP/1.1 " + std::to_string(code) + " " + words + "\r\nCSeq: " + std::to_string(seq) + "\r\n";
        if (!body.empty()) {
            const bool json = body[0] == '{';
            out += json ? "Content-Type: application/json\r\n" : "Content-Type: text/xml\r\n";
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return out + "\r\n" + body;
    };
    if (m_strayFirst) {
        send(ip, port, text(cseq + 1, 500, "Stray"));
    }
    send(ip, port, text(cseq, status, reason));
}

void CSignallingStandIn::handle(const std::string& bytes, const std::string& ip, uint16_t port)
{
    record(true, ip, port, bytes);
    if (m_dropAll) {
        return;
    }
    if (handleStun(bytes, ip, port)) {
        return;
    }
    if (startsWith(bytes, "HTTP/")) {
        handleAnswer(bytes);
        return;
    }
    Request request;
    if (parseRequest(bytes, request)) {
        handleRequest(request, bytes, ip, port);
    }
}

bool CSignallingStandIn::handleStun(const std::string& bytes, const std::string& ip, uint16_t port)
{
    static const unsigned char plain[4] = {0x21, 0x12, 0xA4, 0x42};
    if (bytes.size() < 20) {
        return false;
    }
    std::string request = bytes;
    bool complemented = false;
    const auto hasMagic = [](const std::string& data) { return memcmp(data.data() + 4, plain, 4) == 0; };
    if (!hasMagic(request)) {
        for (char& c : request) {
            c = static_cast<char>(~c);
        }
        if (!hasMagic(request)) {
            return false;
        }
        complemented = true;
    }
    const unsigned type =
        static_cast<unsigned char>(request[0]) << 8 | static_cast<unsigned char>(request[1]);
    if (type != 0x0001 || m_dropStun) {
        return true;
    }
    const std::string mappedIp = m_blind ? kBlindIp : ip;
    const uint16_t mappedPort = m_blind ? kBlindPort : port;
    in_addr address{};
    inet_pton(AF_INET, mappedIp.c_str(), &address);
    const uint32_t host = ntohl(address.s_addr);
    std::string out(32, '\0');
    out[0] = 0x01;
    out[1] = 0x01;
    out[2] = 0x00;
    out[3] = 12;
    memcpy(&out[4], request.data() + 4, 16); // magic and transaction id
    out[20] = 0x00;
    out[21] = 0x01; // MAPPED-ADDRESS
    out[22] = 0x00;
    out[23] = 8;
    out[24] = 0x00;
    out[25] = 0x01; // IPv4
    out[26] = static_cast<char>(mappedPort >> 8);
    out[27] = static_cast<char>(mappedPort & 0xFF);
    for (int i = 0; i < 4; ++i) {
        out[28 + i] = static_cast<char>(host >> (24 - 8 * i));
    }
    if (complemented) {
        for (char& c : out) {
            c = static_cast<char>(~c);
        }
    }
    send(ip, port, out);
    return true;
}

void CSignallingStandIn::handleAnswer(const std::string& bytes)
{
    const std::string cseq = headerValue(bytes, "CSeq");
    if (cseq.empty()) {
        return;
    }
    Pending pending;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_pending.find(static_cast<int>(strtol(cseq.c_str(), nullptr, 10)));
        if (found == m_pending.end() || nowMs() - found->second.timeMs > kPendingMs) {
            return;
        }
        pending = found->second;
    }
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (m_hideLocal && headEnd != std::string::npos) {
        send(pending.ip, pending.port, withBody(bytes, blindLocalAddr(bytes.substr(headEnd + 4))));
        return;
    }
    send(pending.ip, pending.port, bytes);
}

void CSignallingStandIn::handleRequest(const Request& request, const std::string& bytes,
                                       const std::string& ip, uint16_t port)
{
    const std::string& path = request.path;
    if (startsWith(path, "/heartbeat/device/")) {
        FixedAnswer fixed;
        if (findAnswer(path, fixed)) {
            // A refused heartbeat keeps nothing of the device up to date.
            if (fixed.status != 0) {
                answer(ip, port, 0, fixed.status, fixed.reason, fixed.body);
            }
            return;
        }
        // Written by hand on the device: no CSeq, no signature.
        registerDevice(segmentAfter(path, "/heartbeat/device/"), ip, port, request.body);
        send(ip, port, "HTTP/1.1 200 OK\r\nCSeq: 0\r\n\r\n");
        return;
    }
    if (m_unauthorizedFirst && request.hasCSeq) {
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            first = m_seenCSeq.emplace(request.cseq, true).second;
        }
        if (first) {
            const std::string date = utcText(time(nullptr) - m_dateBehindSeconds);
            send(ip, port,
                 "HTTP/1.1 401 Unauthorized\r\nDate: " + date + "\r\nCSeq: " + std::to_string(request.cseq) +
                     "\r\nWWW-Authenticate: WSSE realm=\"tembra\", profile=\"UsernameToken\"\r\n\r\n");
            return;
        }
    }
    FixedAnswer fixed;
    if (findAnswer(path, fixed)) {
        if (fixed.status != 0) {
            answer(ip, port, request.cseq, fixed.status, fixed.reason, fixed.body);
        }
        return;
    }
    std::string relay;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        relay = m_relayAddress;
    }
    const std::string self = ":" + std::to_string(m_port);
    if (path == "/probe/p2psrv") {
        answer(ip, port, request.cseq, 200, "OK");
    } else if (startsWith(path, "/online/p2psrv/")) {
        answer(ip, port, request.cseq, 200, "OK", "<body><DS>" + self + "</DS><US>" + self + "</US></body>");
    } else if (startsWith(path, "/probe/device/")) {
        const bool online = isDeviceRegistered(segmentAfter(path, "/probe/device/"));
        answer(ip, port, request.cseq, online ? 200 : 404, online ? "OK" : "Not Found");
    } else if (startsWith(path, "/info/device/")) {
        std::string info;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const auto found = m_devices.find(segmentAfter(path, "/info/device/"));
            if (found != m_devices.end()) {
                info = found->second.info;
            }
        }
        if (info.empty()) {
            answer(ip, port, request.cseq, 404, "Not Found");
        } else {
            answer(ip, port, request.cseq, 200, "OK", info);
        }
    } else if (startsWith(path, "/setup/device/")) {
        registerDevice(segmentAfter(path, "/setup/device/"), ip, port);
        answer(ip, port, request.cseq, 200, "OK");
    } else if (path == "/online/relay") {
        if (relay.empty()) {
            answer(ip, port, request.cseq, 404, "Not Found");
        } else {
            answer(ip, port, request.cseq, 200, "OK", "<body><Address>" + relay + "</Address></body>");
        }
    } else if (startsWith(path, "/device/")) {
        forward(segmentAfter(path, "/device/"), request, bytes, ip, port);
    } else {
        answer(ip, port, request.cseq, 404, "Not Found");
    }
}

void CSignallingStandIn::forward(const std::string& deviceId, const Request& request,
                                 const std::string& bytes, const std::string& ip, uint16_t port)
{
    Device device;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_devices.find(deviceId);
        if (found == m_devices.end() || nowMs() - found->second.lastHeardMs > kDeviceAliveMs) {
            device.port = 0;
        } else {
            device = found->second;
        }
        if (device.port != 0) {
            m_pending[request.cseq] = Pending{ip, port, nowMs()};
        }
    }
    if (device.port == 0) {
        answer(ip, port, request.cseq, 404, "Not Found");
        return;
    }
    if (m_swallow) {
        return;
    }
    std::string out = bytes;
    std::string body = m_hideLocal ? blindLocalAddr(request.body) : request.body;
    if (body.find("<PubAddr>") == std::string::npos) {
        // The device learns where the client is seen from here.
        const std::string pub = m_blind ? std::string(kBlindIp) + ":" + std::to_string(kBlindPort)
                                        : ip + ":" + std::to_string(port);
        const std::string entry = "<PubAddr>" + pub + "</PubAddr>";
        const size_t close = body.rfind("</body>");
        if (close == std::string::npos) {
            body = "<body>" + entry + "</body>";
        } else {
            body.insert(close, entry);
        }
        out = withBody(bytes, body);
    } else if (m_hideLocal) {
        out = withBody(bytes, body);
    }
    send(device.ip, device.port, out);
}

} // namespace Korvel::Testing
