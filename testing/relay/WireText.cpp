#include "WireText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <strings.h>

namespace Korvel::Testing {

bool parseWire(const std::string& bytes, WireMessage& out)
{
    out = WireMessage();
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return false;
    }
    const size_t lineEnd = bytes.find("\r\n");
    const std::string start = bytes.substr(0, lineEnd);
    const size_t sp1 = start.find(' ');
    if (sp1 == std::string::npos) {
        return false;
    }
    const size_t sp2 = start.find(' ', sp1 + 1);
    const std::string first = start.substr(0, sp1);
    if (first.rfind("HTTP/", 0) == 0) {
        out.isResponse = true;
        out.status = std::atoi(start.substr(sp1 + 1).c_str());
        out.reason = sp2 == std::string::npos ? "" : start.substr(sp2 + 1);
    } else {
        if (sp2 == std::string::npos) {
            return false;
        }
        out.method = first;
        out.path = start.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = lineEnd + 2;
    while (pos < headEnd) {
        size_t end = bytes.find("\r\n", pos);
        const std::string line = bytes.substr(pos, end - pos);
        if (strncasecmp(line.c_str(), "CSeq:", 5) == 0) {
            out.hasCSeq = true;
            out.cseq = static_cast<int>(std::strtol(line.c_str() + 5, nullptr, 10));
        }
        pos = end + 2;
    }
    out.body = bytes.substr(headEnd + 4);
    return true;
}

std::string wireBodyValue(const std::string& body, const std::string& key)
{
    const std::string open = "<" + key + ">";
    const size_t begin = body.find(open);
    if (begin == std::string::npos) {
        return "";
    }
    const size_t end = body.find("</" + key + ">", begin + open.size());
    if (end == std::string::npos) {
        return "";
    }
    return body.substr(begin + open.size(), end - begin - open.size());
}

std::string wireBody(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    std::string body = "<body>";
    for (const auto& e : entries) {
        body += "<" + e.first + ">" + e.second + "</" + e.first + ">";
    }
    return body + "</body>";
}

std::string wireAnswer(int cseq, int status, const std::string& reason, const std::string& body)
{
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!body.empty()) {
        text += "Content-Type: \r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

int bindUdpSocket(const std::string& ip, uint16_t port, uint16_t& bound, bool reuseAddress)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (reuseAddress) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    return fd;
}

bool receiveDatagram(int fd, std::string& bytes, std::string& ip, uint16_t& port, int waitMs)
{
    if (waitMs > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) {
            return false;
        }
    }
    char buffer[65536];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    bytes.assign(buffer, static_cast<size_t>(n));
    ip = text;
    port = ntohs(from.sin_port);
    return true;
}

void sendDatagram(int fd, const std::string& ip, uint16_t port, const std::string& bytes)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        return;
    }
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

void waitForTermination()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
}

} // namespace Korvel::Testing
