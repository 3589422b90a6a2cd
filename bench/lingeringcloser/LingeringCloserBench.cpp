// Prints in one run, for many cut connections on loopback whose peers send as
// fast as they can and never read (so each keeps waiting in its closer): how
// long one step of a closer that holds them takes; then, with the same
// connections handed to the process-wide closer (stepped by the pump thread
// that every channel shares), the time between the pump's passes and the
// throughput of a tunnel on loopback that the same thread pumps, beside the
// same figures without the flooders. Once the flooders stop, every byte they
// sent must have been read by the closer, and no connection may have been let
// go before; the tunnel's transfers carry a pattern that the receiving end
// checks. A run that fails a check says so instead of printing figures.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "PatternTransfer.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/LingeringCloser.h"
#include "korvel/tou/channel/ProxySingleThreadPool.h"

using namespace Korvel::Tou;
using namespace Korvel::Tou::Testing;
using namespace Korvel::Bench;

namespace {

// Both ends' buffers: what one connection can hold for a step to read.
constexpr int kBufferSize = 128 << 10;
constexpr int kFlooderThreads = 4;
constexpr int kWarmUpSteps = 10;
constexpr int kSteps = 40;
constexpr int kStepMs = 50;
constexpr uint64_t kTransferSize = 8 << 20;

int queuedOut(int fd)
{
    int bytes = -1;
    ::ioctl(fd, SIOCOUTQ, &bytes);
    return bytes;
}

int queuedIn(int fd)
{
    int bytes = -1;
    ::ioctl(fd, SIOCINQ, &bytes);
    return bytes;
}

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool waitUntil(const std::function<bool()>& done, int limitMs)
{
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (done()) {
            return true;
        }
        pause(10);
    }
    return done();
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// One cut connection. Its near end goes to a closer with bytes that the peer
// never reads, so it waits there; the near end's descriptor stays open for
// the looks at its queues as long as the closer holds it.
struct CutConnection
{
    int peer = -1;
    int near = -1;
    CLingeringCloser::SocketPtr socket;
};

class CutConnections
{
public:
    explicit CutConnections(int count)
    {
        uint16_t port = 0;
        const int listener = listenLoopback(port);
        const std::vector<uint8_t> unread(64 << 10, 'n');
        for (int i = 0; i < count; ++i) {
            CutConnection connection;
            connection.peer = connectLoopback(port, 16384);
            connection.near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection.peer < 0 || connection.near < 0) {
                break;
            }
            ::setsockopt(connection.peer, SOL_SOCKET, SO_SNDBUF, &kBufferSize, sizeof kBufferSize);
            ::setsockopt(connection.near, SOL_SOCKET, SO_RCVBUF, &kBufferSize, sizeof kBufferSize);
            ::send(connection.near, unread.data(), unread.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            connection.socket.reset(new Korvel::NATTraver::Socket(connection.near, true));
            connection.socket->setConnected(true);
            m_connections.push_back(connection);
        }
        ::close(listener);
    }
    ~CutConnections()
    {
        for (const CutConnection& connection : m_connections) {
            ::close(connection.peer);
        }
    }
    // Every connection made, each with bytes waiting for its peer.
    bool complete(int count) const
    {
        return int(m_connections.size()) == count &&
               std::all_of(m_connections.begin(), m_connections.end(),
                           [](const CutConnection& connection) { return queuedOut(connection.near) > 0; });
    }
    std::vector<CutConnection>& all() { return m_connections; }
    // Bytes the peers sent that wait in either end.
    uint64_t waiting() const
    {
        uint64_t bytes = 0;
        for (const CutConnection& connection : m_connections) {
            bytes +=
                uint64_t(std::max(0, queuedOut(connection.peer)) + std::max(0, queuedIn(connection.near)));
        }
        return bytes;
    }
    // Everything the peers sent was acknowledged and read on the near side.
    bool drained() const
    {
        return std::all_of(m_connections.begin(), m_connections.end(), [](const CutConnection& connection) {
            return queuedOut(connection.peer) == 0 && queuedIn(connection.near) == 0;
        });
    }

private:
    std::vector<CutConnection> m_connections;
};

// The peers' sending, as fast as the connections take it, on a few threads.
class Flooders
{
public:
    explicit Flooders(const std::vector<CutConnection>& connections)
    {
        for (int t = 0; t < kFlooderThreads; ++t) {
            std::vector<int> fds;
            for (size_t i = size_t(t); i < connections.size(); i += kFlooderThreads) {
                fds.push_back(connections[i].peer);
            }
            m_threads.emplace_back([this, fds] { flood(fds); });
        }
    }
    ~Flooders() { stop(); }
    void stop()
    {
        m_stop = true;
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    uint64_t sent() const { return m_sent.load(); }
    int failures() const { return m_failures.load(); }

private:
    void flood(const std::vector<int>& fds)
    {
        std::vector<pollfd> entries;
        for (int fd : fds) {
            entries.push_back(pollfd{fd, POLLOUT, 0});
        }
        const std::vector<uint8_t> chunk(65536, 'f');
        while (!m_stop) {
            if (::poll(entries.data(), entries.size(), 20) <= 0) {
                continue;
            }
            for (pollfd& entry : entries) {
                if (entry.fd < 0 || entry.revents == 0) {
                    continue;
                }
                for (;;) {
                    const ssize_t n =
                        ::send(entry.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        m_sent += uint64_t(n);
                        continue;
                    }
                    if (errno != EAGAIN) {
                        // The connection was let go under the flood.
                        ++m_failures;
                        entry.fd = -1;
                    }
                    break;
                }
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<int> m_failures{0};
    std::vector<std::thread> m_threads;
};

// A task on the pump thread that notes when each pass reaches it.
class PassProbe
{
public:
    PassProbe() { CProxySingleThreadPool::getInstance(1)->addTask(task()); }
    ~PassProbe() { CProxySingleThreadPool::getInstance(1)->removeTask(task()); }
    // Milliseconds between the passes over periodMs.
    std::vector<double> measure(int periodMs)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_times.clear();
            m_on = true;
        }
        pause(periodMs);
        std::lock_guard<std::mutex> guard(m_lock);
        m_on = false;
        std::vector<double> gaps;
        for (size_t i = 1; i < m_times.size(); ++i) {
            gaps.push_back((m_times[i] - m_times[i - 1]) * 1000);
        }
        return gaps;
    }

private:
    Korvel::Tou::ProxyTask task() { return Korvel::Tou::ProxyTask(&PassProbe::onPass, this); }
    bool onPass()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_on) {
            m_times.push_back(wallSeconds());
        }
        return true;
    }

    std::mutex m_lock;
    bool m_on = false;
    std::vector<double> m_times;
};

struct StepFigures
{
    double medianMs;
    double maxMs;
    double readPerStepMb;
};

// A closer of our own that holds the connections, stepped here at the
// process-wide closer's pace.
bool stepOwnCloser(CutConnections& connections, const Flooders& flooders, StepFigures& figures)
{
    CLingeringCloser closer;
    // Longer than the run: the peers never take what waits for them.
    closer.setLimit(600000);
    for (CutConnection& connection : connections.all()) {
        closer.adoptCut(connection.socket, Korvel::Infra::monotonicMilliseconds());
        connection.socket.reset();
    }
    // First until the buffers are full: what the flooders send from then on
    // is what the steps read.
    for (int i = 0; i < kWarmUpSteps; ++i) {
        pause(kStepMs);
        closer.step(Korvel::Infra::monotonicMilliseconds());
    }
    std::vector<double> stepMs;
    const uint64_t waitingBefore = connections.waiting();
    const uint64_t sentBefore = flooders.sent();
    for (int i = 0; i < kSteps; ++i) {
        pause(kStepMs);
        const double start = wallSeconds();
        closer.step(Korvel::Infra::monotonicMilliseconds());
        stepMs.push_back((wallSeconds() - start) * 1000);
    }
    const double read =
        double(flooders.sent() - sentBefore) - double(connections.waiting()) + double(waitingBefore);
    figures = {percentile(stepMs, 0.5), percentile(stepMs, 1.0), read / 1e6 / kSteps};
    // Going, it hands them to the process-wide closer.
    return closer.count() == int(connections.all().size());
}

struct PumpFigures
{
    double medianMs;
    double p99Ms;
    double maxMs;
    double toDevice;
    double toPlayer;
};

std::string pumpRow(const char* what, const PumpFigures& figures)
{
    char line[200];
    if (figures.toDevice < 0 || figures.toPlayer < 0) {
        std::snprintf(line, sizeof line, "%-24s FAILED: tunnel bytes lost, repeated or corrupted", what);
    } else {
        std::snprintf(line, sizeof line, "%-24s %8.1f %8.1f %8.1f %14.2f %14.2f", what, figures.medianMs,
                      figures.p99Ms, figures.maxMs, figures.toDevice / 1e6, figures.toPlayer / 1e6);
    }
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    Korvel::NATTraver::setLogLevel(0);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        counts.push_back(std::max(1, std::atoi(argv[i])));
    }
    if (counts.empty()) {
        counts = {50, 200, 500};
    }

    PatternServer patterns;
    ChannelLoopback tunnel;
    if (!waitUntil([&] { return tunnel.connected(); }, 5000)) {
        std::printf("the channel did not connect\n");
        return 1;
    }
    PassProbe probe;
    auto viaTunnel = [&] { return tunnel.connectPlayer(patterns.port()); };
    auto measurePump = [&] {
        const std::vector<double> gaps = probe.measure(1500);
        return PumpFigures{percentile(gaps, 0.5), percentile(gaps, 0.99), percentile(gaps, 1.0),
                           transfer(viaTunnel, 1, kTransferSize, 'U', patterns),
                           transfer(viaTunnel, 1, kTransferSize, 'D', patterns)};
    };

    std::vector<std::string> stepRows;
    std::vector<std::string> pumpRows{pumpRow("no flooders (baseline)", measurePump())};
    for (int count : counts) {
        {
            CutConnections connections(count);
            if (!connections.complete(count)) {
                std::printf("%d connections: could not make them (descriptors?)\n", count);
                return 1;
            }
            Flooders flooders(connections.all());
            StepFigures steps{};
            const bool held = stepOwnCloser(connections, flooders, steps);
            if (!held || CLingeringCloser::handedOverCount() != count) {
                std::printf("%d connections: FAILED, some were let go while their peers took nothing\n",
                            count);
                return 1;
            }
            char line[200];
            std::snprintf(line, sizeof line, "%11d %12.2f %10.2f %16.1f", count, steps.medianMs, steps.maxMs,
                          steps.readPerStepMb);
            stepRows.push_back(line);

            const PumpFigures pump = measurePump();
            flooders.stop();
            const uint64_t sent = flooders.sent();
            if (flooders.failures() != 0 || !waitUntil([&] { return connections.drained(); }, 30000) ||
                CLingeringCloser::handedOverCount() != count) {
                std::printf(
                    "%d connections: FAILED, what the flooders sent was not all read, or a connection "
                    "was let go\n",
                    count);
                return 1;
            }
            const std::string what =
                std::to_string(count) + " flooders (" + std::to_string(sent >> 20) + " MiB)";
            pumpRows.push_back(pumpRow(what.c_str(), pump));
        }
        // The peers went with unread bytes: the closer reads their resets
        // and lets the connections go.
        if (!waitUntil([] { return CLingeringCloser::handedOverCount() == 0; }, 30000)) {
            std::printf("the process-wide closer did not let the connections go after their peers went\n");
            return 1;
        }
    }

    std::printf("Cut connections on loopback whose peers send as fast as they can and never read\n"
                "(%d flooder threads, %d KiB socket buffers at both ends)\n\n",
                kFlooderThreads, kBufferSize >> 10);
    std::printf("A closer of our own holding them, stepped every %d ms on this thread (%d steps after %d):\n",
                kStepMs, kSteps, kWarmUpSteps);
    std::printf("connections  step median   step max     read per step\n");
    std::printf("                    (ms)       (ms)              (MB)\n");
    for (const std::string& row : stepRows) {
        std::printf("%s\n", row.c_str());
    }
    std::printf("\nThe same connections in the process-wide closer, on the pump thread every channel shares\n"
                "(a pass every %u ms after the previous one ends; one tunnel, %llu MiB per transfer):\n",
                CProxySingleThread::kPassPauseMs, (unsigned long long)(kTransferSize >> 20));
    std::printf("                         pump pass period (ms)          tunnel (MB/s)\n");
    std::printf("                           median      p99      max  player->device device->player\n");
    for (const std::string& row : pumpRows) {
        std::printf("%s\n", row.c_str());
    }
    std::printf("\nEvery byte the flooders sent was read by the closers; none of the connections was let go "
                "before its peer went.\n");
    return 0;
}
