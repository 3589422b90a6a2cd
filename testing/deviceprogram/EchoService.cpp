#include "EchoService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Korvel::Testing {

namespace {

constexpr int kPollMs = 100;

} // namespace

CEchoService::CEchoService(uint16_t port)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listenFd < 0) {
        return;
    }
    int on = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
    m_running = true;
    m_acceptThread = std::thread(&CEchoService::acceptLoop, this);
}

CEchoService::~CEchoService()
{
    m_running = false;
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
    }
}

void CEchoService::acceptLoop()
{
    while (m_running) {
        pollfd entry{m_listenFd, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0) {
            continue;
        }
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        ++m_connections;
        std::lock_guard<std::mutex> guard(m_lock);
        m_workers.emplace_back(&CEchoService::serve, this, fd);
    }
}

void CEchoService::serve(int fd)
{
    char buffer[16384];
    while (m_running) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            break;
        }
        ssize_t sent = 0;
        while (sent < got) {
            const ssize_t n = ::send(fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            sent += n;
        }
    }
    ::close(fd);
}

} // namespace Korvel::Testing
