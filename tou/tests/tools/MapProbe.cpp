// Maps one device port through the public proxy functions and sends bytes
// through it, for the network namespace scenarios:
//   korvel-map-probe --server ip:port --target-port N [--device D1] [--relay 0|1]
//                    [--local 0|1] [--link-switch 0|1] [--local-ip TEXT]
//                    [--bytes N] [--limit ms] [--hold ms] [--log-level N]
// prints "mapped state=S ms=N remote=ip:port echo=ok|fail bytes=N" and exits 0
// when the mapped port connected and echoed every byte in order, 1 otherwise.
//
// --hold: no player of its own; the mapped port is for the caller's players,
//   as an application's is. Prints "port N" once the channel is connected,
//   then keeps the mapping until a line ("release") or the end of standard
//   input comes, at most ms; then releases the client, prints "handed-over N"
//   (the cut connections the release left to the closer that lives as long
//   as the process) and exits 0 with them still waiting there, as an
//   application that ends right after its release does. A caller that wants
//   the process to die instead kills it while it holds.
// --local-ip: the address the client announces as its own (the real
//   interfaces when not given).
// --log-level: the library's log level, over KORVEL_PROBE_LOG.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "KVProxy.h"
#include "ProbeArgs.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/LingeringCloser.h"

namespace {

// Holds the mapping until the caller says so (a line or the end of standard
// input) or holdMs pass, then lets the client go as an application that
// ends does.
int holdForCaller(CProxyClient* handle, int port, long holdMs)
{
    std::printf("port %d\n", port);
    std::fflush(stdout);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    ::poll(&input, 1, int(holdMs));
    KVProxyClientRelease(handle);
    std::printf("handed-over %d\n", Korvel::Tou::CLingeringCloser::handedOverCount());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Probes run beside test processes on one host: the port-0 walk starts
    // at a place of this process's own.
    Korvel::NATTraver::Socket::setPortCounter(static_cast<uint16_t>(::getpid() * 7919u));
    ProbeTool::keepLanBroadcastOnLoopback();
    const ProbeTool::ProbeArgs args(argc, argv);
    const std::string server = args.text("--server", "127.0.0.1:0");
    const std::string device = args.text("--device", "D1");
    const int relay = int(args.number("--relay", 1));
    const int linkSwitch = int(args.number("--link-switch", 0));
    const int targetPort = int(args.number("--target-port", 0));
    const long bytes = args.number("--bytes", 1 << 20);
    const int limitMs = int(args.number("--limit", 20000));
    const long holdMs = args.number("--hold", 0);
    ProbeTool::setProbeLogLevel();
    if (args.has("--log-level")) {
        Korvel::NATTraver::setLogLevel(int(args.number("--log-level", 0)));
    }
    if (args.has("--local-ip")) {
        Korvel::NATTraver::Address::setLocalIPOverride({args.text("--local-ip", "")});
    }
    const std::string host = ProbeTool::hostOf(server);
    const int serverPort = ProbeTool::portOf(server);
    CProxyClient* handle = KVProxyClientInit(host.c_str(), static_cast<unsigned short>(serverPort), "key");
    if (!handle) {
        std::printf("mapped state=-1 ms=0 remote=none echo=fail bytes=0\n");
        return 1;
    }
    KVProxySetOption(handle, KVProxyOptionRelay, relay);
    KVProxySetOption(handle, KVProxyOptionLinkSwitch, linkSwitch);
    if (args.has("--local")) {
        KVProxySetOption(handle, KVProxyOptionLocal, int(args.number("--local", 1)));
    }
    const auto start = std::chrono::steady_clock::now();
    int port = 0;
    int state = 0;
    if (KVProxyClientAddPort(handle, device.c_str(), static_cast<unsigned short>(targetPort), &port) == 0) {
        while (state == 0 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limitMs)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            KVProxyClientChannelstate(handle, static_cast<unsigned short>(port), &state);
        }
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (holdMs > 0) {
        if (state == 1) {
            return holdForCaller(handle, port, holdMs);
        }
        std::printf("mapped state=%d ms=%lld\n", state, ms);
        KVProxyClientRelease(handle);
        return 1;
    }
    KVProxyRemoteInfo info{};
    bool ok = false;
    if (state == 1 && KVProxyClientQueryRemoetInfo(handle, static_cast<unsigned short>(port), &info) == 0) {
        const int player = Korvel::Tou::Testing::connectLoopback(static_cast<uint16_t>(port));
        ok = player >= 0 &&
             Korvel::Tou::Testing::echoesExactly(player, Korvel::Tou::Testing::randomBytes(size_t(bytes), 7));
        if (player >= 0) {
            ::close(player);
        }
    }
    std::printf("mapped state=%d ms=%lld remote=%s:%d echo=%s bytes=%ld\n", state, ms, info.remoteAddress,
                info.remotePort, ok ? "ok" : "fail", bytes);
    KVProxyClientRelease(handle);
    return ok ? 0 : 1;
}
