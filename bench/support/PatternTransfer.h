#pragma once

// What the tunnel benchmarks share: pattern transfers that check every byte,
// a pattern device port, a kernel TCP forwarder for the baseline and the
// first-echo timer. Every transfer carries a position-dependent pattern that
// the receiving end checks: a run that loses, repeats or corrupts bytes is
// reported as such, not timed.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"

namespace Korvel::Bench {

using Korvel::Tou::Testing::connectLoopback;
using Korvel::Tou::Testing::listenLoopback;
using Korvel::Tou::Testing::recvAll;
using Korvel::Tou::Testing::sendAll;
using Korvel::Tou::Testing::waitReady;

inline double wallSeconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline uint8_t patternAt(uint64_t position, unsigned stream)
{
    return uint8_t((position * 2654435761u) >> 11) ^ uint8_t(stream * 31u);
}

// Writes size pattern bytes of one stream.
inline bool sendPattern(int fd, uint64_t size, unsigned stream)
{
    std::vector<uint8_t> buffer(65536);
    for (uint64_t sent = 0; sent < size;) {
        const size_t chunk = size_t(std::min<uint64_t>(buffer.size(), size - sent));
        for (size_t i = 0; i < chunk; ++i) {
            buffer[i] = patternAt(sent + i, stream);
        }
        if (!sendAll(fd, buffer.data(), chunk)) {
            return false;
        }
        sent += chunk;
    }
    return true;
}

// Reads size bytes and checks them against the pattern of the stream.
inline bool receivePattern(int fd, uint64_t size, unsigned stream)
{
    std::vector<uint8_t> buffer(65536);
    for (uint64_t got = 0; got < size;) {
        if (!waitReady(fd, POLLIN, 30000)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), size - got)), 0);
        if (n <= 0) {
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[size_t(i)] != patternAt(got + uint64_t(i), stream)) {
                return false;
            }
        }
        got += uint64_t(n);
    }
    return true;
}

// The device's ports for the benchmark: a sink that reads and checks a
// pattern, a source that writes one. The first 12 bytes a connection sends
// say which: 8 bytes of size and 4 of stream number, then the direction
// byte 'U' (player to device) or 'D'.
// A loopback listener that serves each connection on a thread of its own.
class ThreadedServer
{
public:
    explicit ThreadedServer(std::function<void(int)> serve)
        : m_serve(std::move(serve)), m_listener(listenLoopback(m_port))
    {
        m_acceptor = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    return;
                }
                m_workers.emplace_back([this, fd] { m_serve(fd); });
            }
        });
    }
    ~ThreadedServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        for (auto& worker : m_workers) {
            worker.join();
        }
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }

private:
    std::function<void(int)> m_serve;
    uint16_t m_port = 0;
    int m_listener;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
};

class PatternServer
{
public:
    PatternServer() : m_server([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return m_server.port(); }
    int failures() const { return m_failures.load(); }

private:
    void serve(int fd)
    {
        uint8_t head[13];
        if (recvAll(fd, head, sizeof head) != sizeof head) {
            ++m_failures;
            ::close(fd);
            return;
        }
        uint64_t size = 0;
        std::memcpy(&size, head, 8);
        uint32_t stream = 0;
        std::memcpy(&stream, head + 8, 4);
        bool ok;
        if (head[12] == 'U') {
            ok = receivePattern(fd, size, stream);
            const uint8_t done = ok ? 1 : 0;
            sendAll(fd, &done, 1);
        } else {
            ok = sendPattern(fd, size, stream);
        }
        if (!ok) {
            ++m_failures;
        }
        // The player closes first; then the end comes back here.
        uint8_t byte;
        recvAll(fd, &byte, 1, 30000);
        ::close(fd);
    }

    std::atomic<int> m_failures{0};
    // Last: its threads stop before the counter goes.
    ThreadedServer m_server;
};

// A user-space relay over kernel TCP: every accepted connection is joined to
// a new connection to the target, bytes copied both ways.
class TcpForwarder
{
public:
    explicit TcpForwarder(uint16_t target) : m_target(target), m_server([this](int fd) { relay(fd); }) {}
    uint16_t port() const { return m_server.port(); }

private:
    void relay(int player)
    {
        const int device = connectLoopback(m_target);
        pollfd fds[2] = {{player, POLLIN, 0}, {device, POLLIN, 0}};
        std::vector<uint8_t> buffer(131072);
        bool open = device >= 0;
        while (open && ::poll(fds, 2, 30000) > 0) {
            for (int i = 0; i < 2 && open; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                open = n > 0 && sendAll(fds[1 - i].fd, buffer.data(), size_t(n));
            }
        }
        ::close(player);
        if (device >= 0) {
            ::close(device);
        }
    }

    uint16_t m_target;
    ThreadedServer m_server;
};

// Moves size bytes through each of count players at once, connected by
// connect(), in the direction 'U' or 'D'. Bytes per second over all players,
// or a negative figure when any stream was wrong.
inline double transfer(const std::function<int()>& connect, int count, uint64_t size, char direction,
                       PatternServer& server)
{
    std::vector<int> players;
    for (int i = 0; i < count; ++i) {
        players.push_back(connect());
        if (players.back() < 0) {
            return -1;
        }
    }
    std::atomic<int> wrong{0};
    const int failuresBefore = server.failures();
    const double start = wallSeconds();
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i) {
        runs.emplace_back([&, i] {
            uint8_t head[13];
            const uint32_t stream = uint32_t(i + 1);
            std::memcpy(head, &size, 8);
            std::memcpy(head + 8, &stream, 4);
            head[12] = uint8_t(direction);
            bool ok = sendAll(players[i], head, sizeof head);
            if (direction == 'U') {
                uint8_t done = 0;
                ok = ok && sendPattern(players[i], size, stream) &&
                     recvAll(players[i], &done, 1, 30000) == 1 && done == 1;
            } else {
                ok = ok && receivePattern(players[i], size, stream);
            }
            if (!ok) {
                ++wrong;
            }
        });
    }
    for (auto& run : runs) {
        run.join();
    }
    const double seconds = wallSeconds() - start;
    for (int player : players) {
        ::close(player);
    }
    if (wrong.load() != 0 || server.failures() != failuresBefore) {
        return -1;
    }
    return double(size) * count / seconds;
}

inline void printRate(const char* what, double tunnel, double kernel)
{
    if (tunnel < 0 || kernel < 0) {
        std::printf("%-44s  FAILED: bytes lost, repeated or corrupted\n", what);
        return;
    }
    std::printf("%-44s %9.2f MB/s   kernel TCP forwarding %9.2f MB/s   (%.1f %%)\n", what, tunnel / 1e6,
                kernel / 1e6, 100.0 * tunnel / kernel);
}

// The four transfer figures, one and sixteen sessions each way, each beside
// the same transfer through kernel TCP forwarding.
inline void printTransferRates(const std::function<int()>& viaTunnel, const std::function<int()>& viaKernel,
                               uint64_t total, PatternServer& patterns)
{
    printRate("player to device, 1 session", transfer(viaTunnel, 1, total, 'U', patterns),
              transfer(viaKernel, 1, total, 'U', patterns));
    printRate("device to player, 1 session", transfer(viaTunnel, 1, total, 'D', patterns),
              transfer(viaKernel, 1, total, 'D', patterns));
    printRate("player to device, 16 sessions (sum)", transfer(viaTunnel, 16, total / 16, 'U', patterns),
              transfer(viaKernel, 16, total / 16, 'U', patterns));
    printRate("device to player, 16 sessions (sum)", transfer(viaTunnel, 16, total / 16, 'D', patterns),
              transfer(viaKernel, 16, total / 16, 'D', patterns));
}

// Connects a player and has it echo one byte: the wall time the byte came
// back, or a negative figure when it did not.
inline double firstEchoAt(const std::function<int()>& connect)
{
    const int player = connect();
    const uint8_t ping = 0x5A;
    uint8_t pong = 0;
    const bool ok =
        player >= 0 && sendAll(player, &ping, 1) && recvAll(player, &pong, 1, 30000) == 1 && pong == ping;
    const double at = wallSeconds();
    if (player >= 0) {
        ::close(player);
    }
    return ok ? at : -1;
}

// Milliseconds from a player's connect to the first byte echoed back.
inline double firstEchoMs(const std::function<int()>& connect)
{
    const double start = wallSeconds();
    const double at = firstEchoAt(connect);
    return at < 0 ? -1 : (at - start) * 1000;
}

} // namespace Korvel::Bench
