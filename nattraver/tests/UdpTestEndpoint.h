#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/nattraver/StunMsg.h"

namespace Korvel::NATTraver::Testing {

// A plain loopback UDP socket for tests: it plays the peer or the server and captures what
// the code under test sends.
class UdpTestEndpoint
{
public:
    struct Datagram
    {
        std::vector<uint8_t> bytes;
        sockaddr_in from{};
        uint16_t fromPort() const { return ntohs(from.sin_port); }
    };

    UdpTestEndpoint()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~UdpTestEndpoint()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UdpTestEndpoint(const UdpTestEndpoint&) = delete;
    UdpTestEndpoint& operator=(const UdpTestEndpoint&) = delete;

    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }

    // Waits up to timeoutMs until a datagram is queued, without taking it. Loopback delivery is
    // not always done when the sender's call returns: a loaded machine may defer it.
    bool waitReadable(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    // Waits up to timeoutMs for one datagram.
    bool receive(Datagram& out, int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buffer[4096];
        socklen_t len = sizeof(out.from);
        ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&out.from), &len);
        if (n < 0)
            return false;
        out.bytes.assign(buffer, buffer + n);
        return true;
    }

    // Everything queued now, after a short grace for loopback delivery.
    std::vector<Datagram> drain(int graceMs = 20)
    {
        std::vector<Datagram> all;
        Datagram d;
        while (receive(d, all.empty() ? graceMs : 0))
            all.push_back(d);
        return all;
    }

    void sendTo(const std::vector<uint8_t>& bytes, uint16_t port, const char* ip = "127.0.0.1")
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

inline std::vector<uint8_t> inverted(std::vector<uint8_t> bytes)
{
    for (auto& b : bytes)
        b = static_cast<uint8_t>(~b);
    return bytes;
}

inline std::vector<uint8_t> flatten(CStunMSG& msg)
{
    StunChunk* chunks = nullptr;
    int count = 0;
    std::vector<uint8_t> out;
    if (!msg.toIOVec(&chunks, &count))
        return out;
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(chunks[i].base);
        out.insert(out.end(), p, p + chunks[i].length);
    }
    return out;
}

} // namespace Korvel::NATTraver::Testing
