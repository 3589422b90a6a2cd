// Prints in one run, for players on loopback: the bytes per second one player
// gets through a channel client and channel server (player to device and
// device to player, one session and sixteen at once), beside the same
// transfers through a kernel TCP forwarder (a plain user-space relay between
// two TCP connections); and the time from a player's connect to its first
// echoed byte. Every transfer carries a position-dependent pattern that the
// receiving end checks: a run that loses, repeats or corrupts bytes is
// reported as such, not timed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/proxy/TouMessage.h"

using namespace Korvel::Tou;
using namespace Korvel::Tou::Testing;

namespace {

double wallSeconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

uint8_t patternAt(uint64_t position, unsigned stream)
{
    return uint8_t((position * 2654435761u) >> 11) ^ uint8_t(stream * 31u);
}

// Writes size pattern bytes of one stream.
bool sendPattern(int fd, uint64_t size, unsigned stream)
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
bool receivePattern(int fd, uint64_t size, unsigned stream)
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
double transfer(const std::function<int()>& connect, int count, uint64_t size, char direction,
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

void printRate(const char* what, double tunnel, double kernel)
{
    if (tunnel < 0 || kernel < 0) {
        std::printf("%-44s  FAILED: bytes lost, repeated or corrupted\n", what);
        return;
    }
    std::printf("%-44s %9.2f MB/s   kernel TCP forwarding %9.2f MB/s   (%.1f %%)\n", what, tunnel / 1e6,
                kernel / 1e6, 100.0 * tunnel / kernel);
}

// Device to player with the device writing data messages straight into its
// stream, so only the client's side is measured: the stream, the client's
// receive path and the player's socket. (A device-side session is read by the
// same 10 ms pump as a player's, which bounds the full loopback run.)
double streamToPlayer(ChannelLoopback& tunnel, uint16_t quietPort, uint64_t size)
{
    CProxyChannelServer& device = *tunnel.server();
    const std::vector<uint32_t> before = device.sessionIds();
    const int player = tunnel.connectPlayer(quietPort);
    if (player < 0) {
        return -1;
    }
    uint32_t id = 0;
    for (int i = 0; i < 5000 && id == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (uint32_t candidate : device.sessionIds()) {
            if (std::find(before.begin(), before.end(), candidate) == before.end()) {
                id = candidate;
            }
        }
    }
    if (id == 0) {
        ::close(player);
        return -1;
    }
    // Let "CONN" reach the client before the data.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const unsigned stream = 9;
    bool ok = false;
    const double start = wallSeconds();
    std::thread reader([&] { ok = receivePattern(player, size, stream); });
    const int mtu = 1280;
    for (uint64_t offset = 0; offset < size;) {
        if (device.getWritableSize() < mtu + TouMessage::headerSize) {
            std::this_thread::yield();
            continue;
        }
        const size_t chunk = size_t(std::min<uint64_t>(mtu, size - offset));
        Korvel::Memory::CPacket packet(chunk + TouMessage::headerSize);
        TouMessage::buildHeader(packet.getBuffer(), packet.size(), touTypeData, chunk, id);
        for (size_t i = 0; i < chunk; ++i) {
            packet.getBuffer()[TouMessage::headerSize + i] = patternAt(offset + i, stream);
        }
        if (device.sendData(packet) > 0) {
            offset += chunk;
        }
    }
    reader.join();
    const double seconds = wallSeconds() - start;
    ::close(player);
    return ok ? double(size) / seconds : -1;
}

// Milliseconds from a player's connect to the first byte echoed back.
double firstEchoMs(const std::function<int()>& connect)
{
    const double start = wallSeconds();
    const int player = connect();
    const uint8_t ping = 0x5A;
    uint8_t pong = 0;
    const bool ok =
        player >= 0 && sendAll(player, &ping, 1) && recvAll(player, &pong, 1, 30000) == 1 && pong == ping;
    const double ms = (wallSeconds() - start) * 1000;
    if (player >= 0) {
        ::close(player);
    }
    return ok ? ms : -1;
}

} // namespace

int main(int argc, char** argv)
{
    Korvel::NATTraver::setLogLevel(0);
    const uint64_t megabytes = argc > 1 ? uint64_t(std::max(1, std::atoi(argv[1]))) : 32;
    const uint64_t total = megabytes << 20;

    PatternServer patterns;
    EchoServer echo;
    TcpForwarder patternForwarder(patterns.port());
    TcpForwarder echoForwarder(echo.port());
    ChannelLoopback tunnel;
    for (int i = 0; i < 5000 && !tunnel.connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!tunnel.connected()) {
        std::printf("the channel did not connect\n");
        return 1;
    }

    auto viaTunnel = [&] { return tunnel.connectPlayer(patterns.port()); };
    auto viaKernel = [&] { return connectLoopback(patternForwarder.port()); };
    std::printf("One channel on loopback, %llu MiB per run (1 MB = 10^6 bytes)\n",
                (unsigned long long)megabytes);
    std::printf("The pump's bound player to device: 128 KiB per 10 ms pass, about 13.1 MB/s per channel\n\n");
    printRate("player to device, 1 session", transfer(viaTunnel, 1, total, 'U', patterns),
              transfer(viaKernel, 1, total, 'U', patterns));
    printRate("device to player, 1 session", transfer(viaTunnel, 1, total, 'D', patterns),
              transfer(viaKernel, 1, total, 'D', patterns));
    printRate("player to device, 16 sessions (sum)", transfer(viaTunnel, 16, total / 16, 'U', patterns),
              transfer(viaKernel, 16, total / 16, 'U', patterns));
    printRate("device to player, 16 sessions (sum)", transfer(viaTunnel, 16, total / 16, 'D', patterns),
              transfer(viaKernel, 16, total / 16, 'D', patterns));

    const double direct = streamToPlayer(tunnel, echo.port(), total);
    if (direct < 0) {
        std::printf("%-44s  FAILED: bytes lost, repeated or corrupted\n", "device stream to player");
    } else {
        std::printf("%-44s %9.2f MB/s   (the device writes into its stream directly)\n",
                    "device stream to player, 1 session", direct / 1e6);
    }

    std::vector<double> tunnelMs;
    std::vector<double> kernelMs;
    for (int i = 0; i < 21; ++i) {
        tunnelMs.push_back(firstEchoMs([&] { return tunnel.connectPlayer(echo.port()); }));
        kernelMs.push_back(firstEchoMs([&] { return connectLoopback(echoForwarder.port()); }));
    }
    std::sort(tunnelMs.begin(), tunnelMs.end());
    std::sort(kernelMs.begin(), kernelMs.end());
    if (tunnelMs.front() < 0 || kernelMs.front() < 0) {
        std::printf("connect to first echoed byte: FAILED\n");
        return 1;
    }
    std::printf("\nconnect to first echoed byte (21 players): tunnel median %.2f ms (min %.2f, max %.2f); "
                "kernel TCP forwarding median %.3f ms\n",
                tunnelMs[10], tunnelMs.front(), tunnelMs.back(), kernelMs[10]);
    return 0;
}
