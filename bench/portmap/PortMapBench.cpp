// Prints in one run, for a port mapped through the public KVProxy functions
// on loopback, once over a direct link and once through a relaying hop (a
// UDP agent that forwards every datagram between the two ends): bytes per
// second player to device and device to player with 1 and 16 sessions,
// beside kernel TCP forwarding; the time from AddPort to the first echoed
// byte (channel state polled every millisecond, not the application's
// 500 ms); and the process's CPU and memory while one mapping sits idle.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "KVProxy.h"
#include "LoopbackLinkSource.h"
#include "PatternTransfer.h"
#include "korvel/nattraver/Log.h"

using namespace Korvel::Tou;
using namespace Korvel::Tou::Testing;
using namespace Korvel::Bench;

namespace {

// The relay agent: one UDP socket; datagrams from a client go to its
// device and the other way round.
class UdpHop
{
public:
    UdpHop()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        const int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        m_thread = std::thread([this] { run(); });
    }
    ~UdpHop()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t pair(uint16_t client, uint16_t device)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_peers[client] = device;
        m_peers[device] = client;
        return m_port;
    }

private:
    void run()
    {
        std::vector<uint8_t> buffer(65536);
        while (!m_stop) {
            if (!waitReady(m_fd, POLLIN, 50)) {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) {
                continue;
            }
            uint16_t target;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                auto found = m_peers.find(ntohs(from.sin_port));
                if (found == m_peers.end()) {
                    continue;
                }
                target = found->second;
            }
            const sockaddr_in to = loopbackAddress(target);
            ::sendto(m_fd, buffer.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::map<uint16_t, uint16_t> m_peers;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// CPU ticks of each thread of this process, by thread id, with its name.
std::map<int, std::pair<std::string, long>> threadTicks()
{
    std::map<int, std::pair<std::string, long>> out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return out;
    }
    while (dirent* entry = ::readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        // After the name: state, then fields 4.. ; utime and stime are 14 and 15.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int index = 3; rest >> field; ++index) {
            if (index == 14) {
                utime = std::atol(field.c_str());
            } else if (index == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        out[tid] = {line.substr(open + 1, close - open - 1), utime + stime};
    }
    ::closedir(tasks);
    return out;
}

double processCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// AddPort to the first echoed byte, in milliseconds; the moment the channel
// read connected in connectedMs.
double addPortToFirstEcho(::CProxyClient* handle, const char* device, uint16_t echoPort, int& port,
                          double& connectedMs)
{
    const double start = wallSeconds();
    port = 0;
    if (KVProxyClientAddPort(handle, device, echoPort, &port) != 0) {
        return -1;
    }
    int state = 0;
    while (state != 1) {
        if (wallSeconds() - start > 20) {
            std::printf("no channel within 20 s\n");
            return -1;
        }
        KVProxyClientChannelstate(handle, uint16_t(port), &state);
        if (state == 2) {
            std::printf("the mapping failed\n");
            return -1;
        }
        if (state != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    connectedMs = (wallSeconds() - start) * 1000;
    const double at = firstEchoAt([&] { return connectLoopback(uint16_t(port)); });
    return at < 0 ? -1 : (at - start) * 1000;
}

bool runPath(const char* name, bool relayed, uint64_t total, PatternServer& patterns, EchoServer& echo,
             TcpForwarder& patternForwarder)
{
    UdpHop hop;
    LoopbackLinks links;
    // Link Switch off for the relayed path: the figures are those of the relay.
    links.setLinkType(relayed ? kLinkRelay : kLinkP2P);
    if (relayed) {
        links.setHop([&](uint16_t client, uint16_t device) { return hop.pair(client, device); });
    }
    ::CProxyClient* handle = KVProxyClientInit("127.0.0.1", 9, "bench");
    KVProxySetOption(handle, KVProxyOptionLinkSwitch, 0);
    std::printf("\n%s\n", name);

    std::vector<double> firstEcho;
    std::vector<double> connected;
    int port = 0;
    for (int i = 0; i < 5; ++i) {
        double connectedMs = 0;
        const double ms = addPortToFirstEcho(handle, "BENCH", echo.port(), port, connectedMs);
        if (ms < 0) {
            std::printf("AddPort to first echoed byte: FAILED\n");
            KVProxyClientRelease(handle);
            return false;
        }
        firstEcho.push_back(ms);
        connected.push_back(connectedMs);
        if (i + 1 < 5) {
            KVProxyClientDelPort(handle, uint16_t(port));
        }
    }
    std::sort(firstEcho.begin(), firstEcho.end());
    std::sort(connected.begin(), connected.end());
    std::printf("AddPort to first echoed byte (5 mappings): median %.1f ms (min %.1f, max %.1f); "
                "channel state 1 after median %.1f ms\n",
                firstEcho[2], firstEcho.front(), firstEcho.back(), connected[2]);

    // The mapped port carries the pattern to the device's pattern port: the
    // last mapping points at the echo port, so map the pattern port too.
    int patternPort = 0;
    if (KVProxyClientAddPortSync(handle, "BENCH", patterns.port(), &patternPort, 20000) != 0) {
        std::printf("mapping the pattern port: FAILED\n");
        KVProxyClientRelease(handle);
        return false;
    }
    auto viaTunnel = [&] { return connectLoopback(uint16_t(patternPort)); };
    auto viaKernel = [&] { return connectLoopback(patternForwarder.port()); };
    printTransferRates(viaTunnel, viaKernel, total, patterns);
    KVProxyClientRelease(handle);
    return true;
}

void idleFigures(EchoServer& echo)
{
    const long before = residentKiB();
    LoopbackLinks links;
    const auto deviceThreads = threadTicks();
    ::CProxyClient* handle = KVProxyClientInit("127.0.0.1", 9, "bench");
    int port = 0;
    if (KVProxyClientAddPortSync(handle, "IDLE", echo.port(), &port, 20000) != 0) {
        std::printf("idle mapping: FAILED\n");
        KVProxyClientRelease(handle);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long mapped = residentKiB();
    const auto ticksStart = threadTicks();
    const double cpuStart = processCpuSeconds();
    const double wallStart = wallSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = wallSeconds() - wallStart;
    const auto ticksEnd = threadTicks();
    std::printf("\nidle, one connected mapping, 10 s: %.2f %% of one core for the whole process "
                "(client and the loopback device end together), resident memory +%ld KiB over the "
                "process before the client (%ld KiB in all)\n",
                100.0 * cpu / wall, mapped - before, mapped);
    // The client's own threads were started by the init, after the device
    // end's; the PhonyTcp threads serve both ends.
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& [tid, entry] : ticksEnd) {
        auto started = ticksStart.find(tid);
        const long used = entry.second - (started == ticksStart.end() ? 0 : started->second.second);
        if (used > 0) {
            std::printf("  thread %-16s %-34s %.2f %% of one core\n", entry.first.c_str(),
                        deviceThreads.count(tid) ? "(device end)" : "(client, or shared by both ends)",
                        100.0 * used / tick / wall);
        }
    }
    KVProxyClientRelease(handle);
}

} // namespace

int main(int argc, char** argv)
{
    const char* level = std::getenv("BENCH_LOG");
    Korvel::NATTraver::setLogLevel(level ? std::atoi(level) : 0);
    const uint64_t megabytes = argc > 1 ? uint64_t(std::max(1, std::atoi(argv[1]))) : 32;
    const uint64_t total = megabytes << 20;
    PatternServer patterns;
    EchoServer echo;
    TcpForwarder patternForwarder(patterns.port());

    std::printf(
        "A mapped port on loopback through KVProxyClientAddPort, %llu MiB per run (1 MB = 10^6 bytes)\n",
        (unsigned long long)megabytes);
    std::printf("The pump's bound player to device: 128 KiB per 10 ms pass, about 13.1 MB/s per channel\n");
    idleFigures(echo);
    bool ok = runPath("direct link", false, total, patterns, echo, patternForwarder);
    ok = runPath("relayed link (one UDP agent between the ends)", true, total, patterns, echo,
                 patternForwarder) &&
         ok;
    return ok ? 0 : 1;
}
