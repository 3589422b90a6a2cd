// Maps one device port through the public proxy functions and sends bytes
// through it, for the network namespace scenarios:
//   korvel-map-probe --server ip:port --target-port N [--device D1] [--relay 0|1]
//                    [--link-switch 0|1] [--bytes N] [--limit ms]
// prints "mapped state=S ms=N remote=ip:port echo=ok|fail bytes=N" and exits 0
// when the mapped port connected and echoed every byte in order, 1 otherwise.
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

int main(int argc, char** argv)
{
    ProbeTool::keepLanBroadcastOnLoopback();
    const ProbeTool::ProbeArgs args(argc, argv);
    const std::string server = args.text("--server", "127.0.0.1:0");
    const std::string device = args.text("--device", "D1");
    const int relay = int(args.number("--relay", 1));
    const int linkSwitch = int(args.number("--link-switch", 0));
    const int targetPort = int(args.number("--target-port", 0));
    const long bytes = args.number("--bytes", 1 << 20);
    const int limitMs = int(args.number("--limit", 20000));
    ProbeTool::setProbeLogLevel();
    const std::string host = ProbeTool::hostOf(server);
    const int serverPort = ProbeTool::portOf(server);
    CProxyClient* handle = KVProxyClientInit(host.c_str(), static_cast<unsigned short>(serverPort), "key");
    if (!handle) {
        std::printf("mapped state=-1 ms=0 remote=none echo=fail bytes=0\n");
        return 1;
    }
    KVProxySetOption(handle, KVProxyOptionRelay, relay);
    KVProxySetOption(handle, KVProxyOptionLinkSwitch, linkSwitch);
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
