// Prints in one run: PhonyTcp payload throughput over loopback UDP between two
// transports, beside kernel TCP and raw UDP over loopback (datagrams of the
// same size) and the ratios to both, the process CPU time per megabyte, and
// the simulated path (near-zero, 10 and 50 ms round trip, 0 to 30 per cent
// loss, several seeds each; a reader that sleeps, a path that duplicates).
// Every stream carries a numbered, varying payload that the receiver checks,
// so a stream that loses, repeats or corrupts packets is reported, not timed.

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PtcpSimulator.h"
#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/infra/Print.h"
#include "korvel/tou/ptcp/PhonyTcpTransport.h"
#include "korvel/tou/ptcp/Ptcp.h"

#include "korvel/nattraver/Log.h"

using namespace Korvel::Tou;

namespace {

double wallSeconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int loopbackUdp(int* port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// The payload of packet n: its number, then a window into a fixed random
// block that moves with n. Checking it is one comparison with that block.
class Payload
{
public:
    explicit Payload(uint32_t packetSize) : m_size(packetSize), m_block(kBlock + packetSize)
    {
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& b : m_block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = uint8_t(x);
        }
    }
    void fill(uint64_t n, uint8_t* out) const
    {
        std::memcpy(out, &n, sizeof n);
        std::memcpy(out + sizeof n, window(n), m_size - sizeof n);
    }
    bool check(uint64_t n, const uint8_t* in, uint32_t size) const
    {
        uint64_t number = 0;
        if (size != m_size) {
            return false;
        }
        std::memcpy(&number, in, sizeof number);
        return number == n && std::memcmp(in + sizeof n, window(n), m_size - sizeof n) == 0;
    }
    // The number carried by a packet, whatever its other bytes.
    static uint64_t number(const uint8_t* in)
    {
        uint64_t n = 0;
        std::memcpy(&n, in, sizeof n);
        return n;
    }

private:
    static constexpr size_t kBlock = 1 << 16;
    const uint8_t* window(uint64_t n) const { return m_block.data() + (n * 7919) % kBlock; }
    uint32_t m_size;
    std::vector<uint8_t> m_block;
};

class BenchChannel : public IPtcpNotify
{
public:
    explicit BenchChannel(const Payload* expected) : ptcp(new CPtcp(this, 4)), payload(expected) {}
    ~BenchChannel() override { ptcp->close(); }
    void onConnect(int) override
    {
        connected = true;
        wake.notify_all();
    }
    void onException(int) override { ++exceptions; }
    void onClose() override {}
    void onReadable() override
    {
        Korvel::Memory::CPacket packet;
        while (ptcp->recv(packet, true) >= 0) {
            if (!payload->check(packetsRead, packet.getBuffer(), uint32_t(packet.size()))) {
                ++badPackets;
            }
            ++packetsRead;
            bytesRead += uint64_t(packet.size());
            ptcp->pop();
        }
        // Only the end of the run is waited for; waking on every segment would
        // measure the condition variable.
        if (bytesRead.load() >= target.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            wake.notify_all();
        }
    }
    void onWritable() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        writable.notify_all();
    }

    CPtcp* ptcp;
    const Payload* payload;
    uint64_t packetsRead = 0; // reader thread only
    std::atomic<uint64_t> badPackets{0};
    std::atomic<bool> connected{false};
    std::atomic<int> exceptions{0};
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> target{~uint64_t(0)};
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable writable;
};

struct Figure
{
    double megabytesPerSecond;
    double cpuSecondsPerMegabyte;
    // Packets that arrived wrong (number, size or bytes) or never arrived.
    uint64_t badPackets;
};

// A user-space relay between two loopback sockets that drops a seeded share
// of the datagrams it forwards, both ways: a near-zero round trip with loss,
// run on the real PhonyTcp threads and timers.
class LossyRelay
{
public:
    LossyRelay(double loss, uint32_t seed) : m_loss(loss), m_random(seed)
    {
        m_facingA = loopbackUdp(&portFacingA);
        m_facingB = loopbackUdp(&portFacingB);
        int socketBuffer = 1 << 21;
        for (int fd : {m_facingA, m_facingB}) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
        }
    }
    ~LossyRelay()
    {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_facingA);
        ::close(m_facingB);
    }
    void start(int portA, int portB)
    {
        connectTo(m_facingA, portA);
        connectTo(m_facingB, portB);
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }

    int portFacingA = 0;
    int portFacingB = 0;

private:
    static void connectTo(int fd, int port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void run()
    {
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::vector<uint8_t> buffer(4096);
        pollfd fds[2] = {{m_facingA, POLLIN, 0}, {m_facingB, POLLIN, 0}};
        while (m_running) {
            if (::poll(fds, 2, 20) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                for (;;) {
                    ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (n <= 0) {
                        break;
                    }
                    if (chance(m_random) >= m_loss) {
                        ::send(fds[1 - i].fd, buffer.data(), size_t(n), MSG_DONTWAIT);
                    }
                }
            }
        }
    }

    double m_loss;
    std::mt19937 m_random;
    int m_facingA = -1;
    int m_facingB = -1;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

// Where a PhonyTcp run goes through a lossy relay, and the rules both ends follow.
struct RelayPath
{
    double loss;
    CPhonyTcp::RecoveryRules rules;
};

Figure ptcpLoopback(uint64_t bytes, uint32_t packetSize, int recvBuffer, const RelayPath* relayed = nullptr)
{
    int portA = 0, portB = 0;
    int fdA = loopbackUdp(&portA);
    int fdB = loopbackUdp(&portB);
    Figure figure{0, 0, 0};
    Payload payload(packetSize);
    {
        BenchChannel a(&payload), b(&payload);
        for (BenchChannel* c : {&a, &b}) {
            int packetMode = 1, sendBuffer = 0x20000, ackDelay = 10, socketBuffer = 1 << 21;
            c->ptcp->setsockopt(8, &packetMode, sizeof(int));
            c->ptcp->setsockopt(0, &sendBuffer, sizeof(int));
            c->ptcp->setsockopt(2, &recvBuffer, sizeof(int));
            c->ptcp->setsockopt(5, &ackDelay, sizeof(int));
            c->ptcp->bind(c == &a ? fdA : fdB);
            c->ptcp->setsockopt(1, &socketBuffer, sizeof(int));
            c->ptcp->setsockopt(3, &socketBuffer, sizeof(int));
        }
        std::unique_ptr<LossyRelay> relay;
        int peerOfA = portB, peerOfB = portA;
        if (relayed) {
            relay.reset(new LossyRelay(relayed->loss, 7));
            relay->start(portA, portB);
            peerOfA = relay->portFacingA;
            peerOfB = relay->portFacingB;
            a.ptcp->transport()->connection()->setRecoveryRules(relayed->rules);
            b.ptcp->transport()->connection()->setRecoveryRules(relayed->rules);
        }
        if (b.ptcp->listen("127.0.0.1", peerOfB) != 0 || a.ptcp->connect("127.0.0.1", peerOfA) != 0) {
            std::fprintf(stderr, "PhonyTcp loopback: open failed, errors %d %d\n", a.ptcp->getError(),
                         b.ptcp->getError());
            return figure;
        }
        {
            std::unique_lock<std::mutex> lock(a.mutex);
            a.wake.wait_for(lock, std::chrono::seconds(10), [&] { return a.connected.load(); });
        }
        if (!a.connected) {
            std::fprintf(stderr, "PhonyTcp loopback: no connection\n");
            return figure;
        }
        uint64_t packets = (bytes + packetSize - 1) / packetSize;
        b.target = packets * packetSize;
        double wall0 = wallSeconds(), cpu0 = cpuSeconds();
        uint64_t queued = 0;
        for (uint64_t n = 0; n < packets; ++n) {
            Korvel::Memory::CPacket packet(int(packetSize), 0);
            payload.fill(n, packet.getBuffer());
            while (a.ptcp->send(packet, 0) < 0) {
                std::unique_lock<std::mutex> lock(a.mutex);
                a.writable.wait_for(lock, std::chrono::milliseconds(1));
            }
            queued += packetSize;
        }
        {
            std::unique_lock<std::mutex> lock(b.mutex);
            b.wake.wait_for(lock, std::chrono::seconds(120), [&] { return b.bytesRead.load() >= queued; });
        }
        double wall = wallSeconds() - wall0, cpu = cpuSeconds() - cpu0;
        double megabytes = double(b.bytesRead.load()) / 1e6;
        figure.megabytesPerSecond = megabytes / wall;
        figure.cpuSecondsPerMegabyte = cpu / megabytes;
        figure.badPackets = b.badPackets.load() + (packets - b.packetsRead);
    }
    ::close(fdA);
    ::close(fdB);
    return figure;
}

Figure kernelTcpLoopback(uint64_t bytes, uint32_t chunk)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 1);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int server = ::accept(listener, nullptr, nullptr);
    double wall0 = wallSeconds(), cpu0 = cpuSeconds();
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        uint64_t got = 0;
        while (got < bytes) {
            ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            got += uint64_t(n);
        }
    });
    std::vector<uint8_t> data(chunk, 0x5A);
    uint64_t sent = 0;
    while (sent < bytes) {
        ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += uint64_t(n);
    }
    reader.join();
    double wall = wallSeconds() - wall0, cpu = cpuSeconds() - cpu0;
    ::close(client);
    ::close(server);
    ::close(listener);
    return Figure{double(bytes) / 1e6 / wall, cpu / (double(bytes) / 1e6), 0};
}

// Plain datagrams over loopback, one system call per datagram each way as a
// simple program would do it, of the size PhonyTcp's datagrams have for the
// same packets (payload plus its 24-byte header). Nothing paces the sender,
// so the kernel drops what the reader cannot take: the rate counts only the
// payload that arrived, checked, from the first datagram to the last.
Figure rawUdpLoopback(uint64_t bytes, uint32_t packetSize)
{
    int portA = 0, portB = 0;
    int sender = loopbackUdp(&portA);
    int receiver = loopbackUdp(&portB);
    int socketBuffer = 1 << 21;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(portB));
    ::connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval quiet{0, 200000};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);

    const uint32_t datagramSize = packetSize + 24;
    Payload payload(datagramSize - 24);
    uint64_t packets = (bytes + packetSize - 1) / packetSize;
    std::atomic<bool> ready{false};
    uint64_t received = 0, bad = 0;
    double first = 0, last = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(4096);
        uint64_t expected = 0;
        ready = true;
        for (;;) {
            ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                break; // quiet for 200 ms: the sender has finished
            }
            last = wallSeconds();
            if (received == 0) {
                first = last;
            }
            // Lost datagrams are expected here; what arrives must be right and in order.
            uint64_t number = Payload::number(buffer.data() + 24);
            if (number < expected || !payload.check(number, buffer.data() + 24, uint32_t(n - 24))) {
                ++bad;
                continue;
            }
            expected = number + 1;
            ++received;
        }
    });
    while (!ready) {
        std::this_thread::yield();
    }
    std::vector<uint8_t> datagram(datagramSize, 0);
    double cpu0 = cpuSeconds();
    for (uint64_t n = 0; n < packets; ++n) {
        payload.fill(n, datagram.data() + 24);
        ::send(sender, datagram.data(), datagram.size(), 0);
    }
    reader.join();
    double cpu = cpuSeconds() - cpu0;
    ::close(sender);
    ::close(receiver);
    double megabytes = double(received) * packetSize / 1e6;
    double wall = last - first;
    if (received < 2 || wall <= 0) {
        return Figure{0, 0, bad};
    }
    return Figure{megabytes / wall, cpu / megabytes, bad};
}

// The faster of two runs; packets found wrong in either are kept.
Figure best(const Figure& a, const Figure& b)
{
    Figure winner = a.megabytesPerSecond >= b.megabytesPerSecond ? a : b;
    winner.badPackets = a.badPackets + b.badPackets;
    return winner;
}

// One run over the simulated path, in virtual time.
struct SimRun
{
    double megabytesPerSecond; // forward stream, from establishment to its last byte
    uint64_t longestStallMs;   // longest time either reader got no new byte
    double meanPacket;         // of the forward stream, as drawn
    uint64_t datagrams;        // sent by both ends, handshake included
    bool complete;             // both streams arrived whole, in time, byte-exact
};

struct SimCase
{
    uint32_t oneWayDelayMs;
    double loss;       // of every datagram, both directions
    double bytesPerMs; // link rate each way; 0 = unlimited
    uint64_t forwardBytes;
    uint64_t backwardBytes;
    double duplicate = 0; // of every datagram, both directions: it arrives twice
    // The forward stream's reader sleeps this long, then reads as long, and
    // so on, as a player that takes its data in bursts; 0 = always reading.
    uint32_t readerSleepMs = 0;
};

SimRun simulatedRun(const SimCase& c, uint32_t seed, CPhonyTcp::RecoveryRules rules)
{
    Testing::PathConditions conditions;
    conditions.loss = c.loss;
    conditions.oneWayDelay = c.oneWayDelayMs;
    conditions.bytesPerMs = c.bytesPerMs;
    conditions.duplicate = c.duplicate;
    Testing::SimPath path(conditions, seed);
    for (auto* end : path.ends) {
        end->tcp->setOption(1, 10);
        end->tcp->setRecoveryRules(rules);
        end->maxPacket = 1292;
        end->payloadRandom.seed(seed * 2 + uint32_t(end->index));
    }
    path.ends[0]->bytesToSend = c.forwardBytes;
    path.ends[1]->bytesToSend = c.backwardBytes;
    path.connect();
    SimRun run{0, 0, 0, 0, false};
    if (!path.run(
            [&] {
                return path.ends[0]->tcp->state() == Korvel::Tou::TCP_ESTABLISHED &&
                       path.ends[1]->tcp->state() == Korvel::Tou::TCP_ESTABLISHED;
            },
            600000)) {
        return run;
    }
    uint64_t start = path.now;
    // Stalls count from the handshake's end: a lost connect message costs
    // its own fixed 3 s, whatever the recovery rules.
    for (auto* end : path.ends) {
        end->watchFrom = start;
        end->longestStall = 0;
    }
    uint64_t forwardDone = 0;
    run.complete = path.run(
        [&] {
            if (c.readerSleepMs > 0) {
                path.ends[1]->readPaused = ((path.now - start) / c.readerSleepMs) % 2 == 0;
            }
            if (forwardDone == 0 && path.ends[1]->bytesRead == c.forwardBytes) {
                forwardDone = path.now;
            }
            return path.transferComplete();
        },
        3600u * 1000);
    run.complete = run.complete && path.ends[0]->sentHash.value() == path.ends[1]->readHash.value() &&
                   path.ends[1]->sentHash.value() == path.ends[0]->readHash.value();
    run.longestStallMs = std::max(path.ends[0]->longestStall, path.ends[1]->longestStall);
    if (!run.complete) {
        // A stream that never ends stalls from its last byte to the limit.
        for (auto* end : path.ends) {
            run.longestStallMs = std::max(run.longestStallMs, path.now - end->watchFrom);
        }
    }
    run.datagrams = path.ends[0]->datagramsSent + path.ends[1]->datagramsSent;
    run.meanPacket = path.ends[0]->packetsQueued
                         ? double(path.ends[0]->bytesQueued) / double(path.ends[0]->packetsQueued)
                         : 0;
    double seconds = double(forwardDone - start) / 1000.0;
    run.megabytesPerSecond = run.complete && seconds > 0 ? double(c.forwardBytes) / 1e6 / seconds : 0;
    return run;
}

// A row: the median rate and datagram count of several seeds, the longest
// stall of any seed.
struct SimRow
{
    double medianRate;
    uint64_t medianDatagrams;
    uint64_t longestStallMs;
    int stallsOver10s;
    int incomplete;
    double meanPacket;
};

SimRow simulatedRow(const SimCase& c, int seeds, CPhonyTcp::RecoveryRules rules)
{
    std::vector<double> rates;
    std::vector<uint64_t> datagrams;
    SimRow row{0, 0, 0, 0, 0, 0};
    for (int i = 0; i < seeds; ++i) {
        SimRun run = simulatedRun(c, 101 + uint32_t(i), rules);
        rates.push_back(run.megabytesPerSecond);
        datagrams.push_back(run.datagrams);
        row.longestStallMs = std::max(row.longestStallMs, run.longestStallMs);
        row.stallsOver10s += run.longestStallMs > 10000;
        row.incomplete += !run.complete;
        row.meanPacket += run.meanPacket / seeds;
    }
    std::sort(rates.begin(), rates.end());
    std::sort(datagrams.begin(), datagrams.end());
    row.medianRate = rates[rates.size() / 2];
    row.medianDatagrams = datagrams[datagrams.size() / 2];
    return row;
}

int simulatedTable()
{
    const int kSeeds = 5;
    const int kHeavySeeds = 60;
    std::printf(
        "\nsimulated path, virtual time (1 ms clock): one stream of packets drawn at random from 1 to\n"
        "1292 bytes (their mean below), a reverse stream of a quarter of its size, loss on every datagram\n"
        "both ways, ack delay 10 ms, 64 KiB windows; rate = median over the seeds of the forward stream\n"
        "from handshake to last byte, %% of the same path's loss-free row; stall = longest time any reader\n"
        "of any seed got no new byte, and how many seeds had one over 10 s\n");
    int failures = 0;
    struct Row
    {
        const char* path;
        SimCase c;
        int seeds;
    };
    const uint64_t MB = 1000 * 1000;
    const Row rows[] = {
        {"rtt 2 ms (link queue), 100 MB/s", {0, 0.0, 100000, 20 * MB, 5 * MB}, kSeeds},
        {"rtt 2 ms (link queue), 100 MB/s", {0, 0.01, 100000, 20 * MB, 5 * MB}, kSeeds},
        {"rtt 2 ms (link queue), 100 MB/s", {0, 0.05, 100000, 20 * MB, 5 * MB}, kSeeds},
        {"rtt 10 ms, unlimited link", {5, 0.0, 0, 20 * MB, 5 * MB}, kSeeds},
        {"rtt 10 ms, unlimited link", {5, 0.01, 0, 20 * MB, 5 * MB}, kSeeds},
        {"rtt 10 ms, unlimited link", {5, 0.05, 0, 20 * MB, 5 * MB}, kSeeds},
        {"rtt 50 ms, unlimited link", {25, 0.0, 0, 5 * MB, 1250000}, kSeeds},
        {"rtt 50 ms, unlimited link", {25, 0.01, 0, 5 * MB, 1250000}, kSeeds},
        {"rtt 50 ms, unlimited link", {25, 0.05, 0, 5 * MB, 1250000}, kSeeds},
        {"rtt 10 ms, unlimited link", {5, 0.20, 0, 5 * MB, 1250000}, kHeavySeeds},
        {"rtt 10 ms, unlimited link", {5, 0.30, 0, 5 * MB, 1250000}, kHeavySeeds},
    };
    std::printf("  %-33s %-10s %-9s| %-45s| %s\n", "path", "loss", "packet", "current rules",
                "original rules (the baseline)");
    // The loss-free rate of each path, for each rule set.
    std::map<std::string, std::array<double, 2>> clean;
    for (const Row& r : rows) {
        char loss[16];
        std::snprintf(loss, sizeof loss, "%2.0f%% x%-2d", r.c.loss * 100, r.seeds);
        std::printf("  %-33s %-10s", r.path, loss);
        int column = 0;
        for (auto rules : {CPhonyTcp::RecoveryRules::Prompt, CPhonyTcp::RecoveryRules::Original}) {
            SimRow row = simulatedRow(r.c, r.seeds, rules);
            double& cleanRate = clean[r.path][size_t(column)];
            if (r.c.loss == 0.0) {
                cleanRate = row.medianRate;
            }
            if (column == 0) {
                std::printf(" %4.0f B  ", row.meanPacket);
            }
            std::printf("| %7.2f MB/s %4.0f%%, stall %6.2f s", row.medianRate,
                        cleanRate > 0 ? 100.0 * row.medianRate / cleanRate : 0.0,
                        double(row.longestStallMs) / 1000.0);
            if (r.seeds == kHeavySeeds) {
                std::printf(", %2d >10 s", row.stallsOver10s);
            } else {
                std::printf("         ");
            }
            if (row.incomplete) {
                std::printf(" %d BROKEN/UNFINISHED", row.incomplete);
                // Only the current rules must finish every seed.
                failures += column == 0;
            }
            std::printf(" ");
            ++column;
        }
        std::printf("\n");
    }
    return failures;
}

// The edges of recovery on the simulated path: a reader that sleeps, so the
// window closes and its reopening must reach the sender through the loss, and
// a path that duplicates datagrams, whose copies must not look like losses.
int recoveryEdgesTable()
{
    const int kSeeds = 5;
    const int kHeavySeeds = 60;
    std::printf("\nsimulated path as above, edges of recovery: the forward reader either keeps up or sleeps\n"
                "300 ms, reads 300 ms, and so on (a player taking its data in bursts); duplication sends a\n"
                "share of the datagrams twice, both ways. rate and stall as above; dgrams = median over the\n"
                "seeds of the datagrams both ends sent\n");
    struct Row
    {
        const char* path;
        SimCase c;
        int seeds;
    };
    const uint64_t MB = 1000 * 1000;
    const SimCase queue2ms{0, 0.0, 100000, 20 * MB, 5 * MB};
    const SimCase rtt10{5, 0.0, 0, 5 * MB, 1250000};
    auto with = [](SimCase c, double loss, double duplicate, uint32_t sleepMs) {
        c.loss = loss;
        c.duplicate = duplicate;
        c.readerSleepMs = sleepMs;
        return c;
    };
    const Row rows[] = {
        {"rtt 2 ms (link queue), 100 MB/s", with(queue2ms, 0, 0, 0), kSeeds},
        {"rtt 2 ms (link queue), 100 MB/s", with(queue2ms, 0, 0.30, 0), kSeeds},
        {"rtt 10 ms, unlimited link", with(rtt10, 0, 0, 0), kSeeds},
        {"rtt 10 ms, unlimited link", with(rtt10, 0, 0.30, 0), kSeeds},
        {"rtt 10 ms, unlimited link", with(rtt10, 0.01, 0.30, 0), kSeeds},
        {"rtt 10 ms, unlimited link", with(rtt10, 0, 0, 300), kSeeds},
        {"rtt 10 ms, unlimited link", with(rtt10, 0.01, 0, 300), kSeeds},
        {"rtt 10 ms, unlimited link", with(rtt10, 0.20, 0, 300), kHeavySeeds},
    };
    std::printf("  %-33s %-7s %-4s %-7s| %-42s| %s\n", "path", "loss", "dup", "reader", "current rules",
                "original rules (the baseline)");
    int failures = 0;
    for (const Row& r : rows) {
        char loss[16];
        std::snprintf(loss, sizeof loss, "%2.0f%% x%-2d", r.c.loss * 100, r.seeds);
        std::printf("  %-33s %-7s %3.0f%% %-7s", r.path, loss, r.c.duplicate * 100,
                    r.c.readerSleepMs ? "sleeps" : "keeps");
        int column = 0;
        for (auto rules : {CPhonyTcp::RecoveryRules::Prompt, CPhonyTcp::RecoveryRules::Original}) {
            SimRow row = simulatedRow(r.c, r.seeds, rules);
            std::printf("| %6.2f MB/s, stall %5.2f s, %6llu dgrams ", row.medianRate,
                        double(row.longestStallMs) / 1000.0,
                        static_cast<unsigned long long>(row.medianDatagrams));
            if (row.incomplete) {
                std::printf(" %d BROKEN/UNFINISHED", row.incomplete);
                failures += column == 0;
            }
            ++column;
        }
        std::printf("\n");
    }
    return failures;
}

// PhonyTcp through the lossy relay, both rule sets, best of two runs each.
int relayedTable(uint64_t bytes)
{
    std::printf("\nPhonyTcp through a loopback relay dropping a seeded share of datagrams both ways, 1292-byte\n"
                "packets, 64 KiB window, %llu MB per run, best of 2 runs; %% of the loss-free row\n",
                static_cast<unsigned long long>(bytes / 1000000));
    int failures = 0;
    double clean[2] = {0, 0};
    for (double loss : {0.0, 0.01, 0.05}) {
        std::printf("  loss %2.0f%%", loss * 100);
        int column = 0;
        for (auto rules : {CPhonyTcp::RecoveryRules::Prompt, CPhonyTcp::RecoveryRules::Original}) {
            RelayPath path{loss, rules};
            Figure f{0, 0, 0};
            for (int round = 0; round < 2; ++round) {
                f = best(f, ptcpLoopback(bytes, 1292, 0xFFFF, &path));
            }
            if (loss == 0.0) {
                clean[column] = f.megabytesPerSecond;
            }
            std::printf("  | %s rules %8.1f MB/s %4.0f%%%s", column == 0 ? "current " : "original",
                        f.megabytesPerSecond, clean[column] > 0 ? 100.0 * f.megabytesPerSecond / clean[column] : 0.0,
                        f.badPackets ? " STREAM BROKEN" : "");
            failures += f.badPackets != 0;
            ++column;
        }
        std::printf("\n");
    }
    return failures;
}

} // namespace

int main(int argc, char** argv)
{
    // PTCP_LOG=<1..5> shows the library's log lines up to that level.
    const char* logLevel = std::getenv("PTCP_LOG");
    if (logLevel) {
        Korvel::Infra::setPrintLevel(6);
    }
    Korvel::NATTraver::setLogLevel(logLevel ? std::atoi(logLevel) : 1);
    uint64_t megabytes = argc > 1 ? uint64_t(std::strtoull(argv[1], nullptr, 10)) : 200;
    uint64_t bytes = megabytes * 1000 * 1000;
    // "sim" as the second argument runs only the simulated path, "relay" only
    // the lossy relay.
    if (argc > 2 && std::strcmp(argv[2], "sim") == 0) {
        int failures = simulatedTable();
        failures += recoveryEdgesTable();
        return failures == 0 ? 0 : 1;
    }
    // "edges" runs only the recovery edges of the simulated path.
    if (argc > 2 && std::strcmp(argv[2], "edges") == 0) {
        return recoveryEdgesTable() == 0 ? 0 : 1;
    }
    if (argc > 2 && std::strcmp(argv[2], "relay") == 0) {
        return relayedTable(bytes) == 0 ? 0 : 1;
    }
    // "ptcp" as the second argument runs only the first PhonyTcp stream, for a profiler.
    if (argc > 2 && std::strcmp(argv[2], "ptcp") == 0) {
        Figure f = ptcpLoopback(bytes, 1292, 0xFFFF);
        std::printf("PhonyTcp 1292-byte packets: %.1f MB/s, %.4f CPU s/MB, %llu packets wrong or missing\n",
                    f.megabytesPerSecond, f.cpuSecondsPerMegabyte,
                    static_cast<unsigned long long>(f.badPackets));
        return f.badPackets == 0 ? 0 : 1;
    }

    // The machine is shared: every loopback figure is the best of a few runs,
    // and each PhonyTcp run directly follows its raw UDP run.
    const int kRounds = 3;
    std::printf("PhonyTcp benchmark, %llu MB per loopback run, best of %d runs\n\n",
                static_cast<unsigned long long>(megabytes), kRounds);
    Figure kernel{0, 0, 0};
    for (int round = 0; round < kRounds; ++round) {
        kernel = best(kernel, kernelTcpLoopback(bytes, 1400));
    }
    std::printf("%-58s %8.1f MB/s  %7.4f CPU s/MB\n", "kernel TCP over loopback (1400-byte writes)",
                kernel.megabytesPerSecond, kernel.cpuSecondsPerMegabyte);
    struct LoopbackCase
    {
        const char* name;
        uint32_t packet;
        int recvBuffer;
    };
    const LoopbackCase cases[] = {
        {"PhonyTcp loopback UDP, 1292-byte packets, 64 KiB window", 1292, 0xFFFF},
        {"PhonyTcp loopback UDP, 1400-byte packets, 64 KiB window", 1400, 0xFFFF},
        {"PhonyTcp loopback UDP, 1400-byte packets, 256 KiB window", 1400, 0x40000},
    };
    int failures = 0;
    for (const LoopbackCase& c : cases) {
        Figure raw{0, 0, 0};
        Figure f{0, 0, 0};
        for (int round = 0; round < kRounds; ++round) {
            raw = best(raw, rawUdpLoopback(bytes, c.packet));
            f = best(f, ptcpLoopback(bytes, c.packet, c.recvBuffer));
        }
        char name[80];
        std::snprintf(name, sizeof name, "raw UDP over loopback (%u-byte datagrams, unpaced)", c.packet + 24);
        std::printf("%-58s %8.1f MB/s  %7.4f CPU s/MB%s\n", name, raw.megabytesPerSecond,
                    raw.cpuSecondsPerMegabyte, raw.badPackets ? "  CORRUPT DATAGRAMS" : "");
        failures += raw.badPackets != 0;
        std::printf("%-58s %8.1f MB/s  %7.4f CPU s/MB  to raw UDP %.3f  to kernel TCP %.3f", c.name,
                    f.megabytesPerSecond, f.cpuSecondsPerMegabyte,
                    raw.megabytesPerSecond > 0 ? f.megabytesPerSecond / raw.megabytesPerSecond : 0.0,
                    f.megabytesPerSecond / kernel.megabytesPerSecond);
        if (f.badPackets != 0) {
            std::printf("  STREAM BROKEN: %llu packets wrong or missing",
                        static_cast<unsigned long long>(f.badPackets));
            ++failures;
        } else {
            std::printf("  bytes verified");
        }
        std::printf("\n");
    }

    failures += relayedTable(bytes / 4);
    failures += simulatedTable();
    failures += recoveryEdgesTable();
    return failures == 0 ? 0 : 1;
}
