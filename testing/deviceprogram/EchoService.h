#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace Korvel::Testing {

// A TCP service on 127.0.0.1 that sends back every byte it receives, one
// thread per connection. port() is 0 when it could not listen.
class CEchoService
{
public:
    explicit CEchoService(uint16_t port = 0);
    ~CEchoService();

    CEchoService(const CEchoService&) = delete;
    CEchoService& operator=(const CEchoService&) = delete;

    uint16_t port() const { return m_port; }
    uint64_t connections() const { return m_connections; }

private:
    void acceptLoop();
    void serve(int fd);

    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_connections{0};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::list<std::thread> m_workers;
};

} // namespace Korvel::Testing
