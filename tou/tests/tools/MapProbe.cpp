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
#include "korvel/nattraver/Log.h"

int main(int argc, char** argv)
{
    std::string server = "127.0.0.1:0";
    std::string device = "D1";
    int relay = 1;
    int linkSwitch = 0;
    int targetPort = 0;
    long bytes = 1 << 20;
    int limitMs = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--server") {
            server = v;
        } else if (a == "--device") {
            device = v;
        } else if (a == "--relay") {
            relay = std::atoi(v);
        } else if (a == "--link-switch") {
            linkSwitch = std::atoi(v);
        } else if (a == "--target-port") {
            targetPort = std::atoi(v);
        } else if (a == "--bytes") {
            bytes = std::atol(v);
        } else if (a == "--limit") {
            limitMs = std::atoi(v);
        }
    }
    Korvel::NATTraver::setLogLevel(
        std::getenv("KORVEL_PROBE_LOG") ? std::atoi(std::getenv("KORVEL_PROBE_LOG")) : 0);
    const std::string host = server.substr(0, server.find(':'));
    const int serverPort = std::atoi(server.c_str() + server.find(':') + 1);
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
