// Runs one link-through toward a device and reports how it ended, for the
// network namespace scenarios:
//   korvel-link-probe --server ip:port [--device D1] [--relay 0|1] [--local 0|1]
//                     [--link-switch 0|1] [--port-guess 0|1] [--limit ms]
// prints "decided result=R type=T ms=N remote=ip:port echo=ok|fail" and exits 0
// when a path was found and carried an echo, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ProbeArgs.h"
#include "korvel/tou/linkthrough/LinkDecision.h"
#include "korvel/tou/linkthrough/LinkThroughClient.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"

using namespace Korvel;

namespace {

bool echoes(const Tou::LinkThroughInfo& path)
{
    const std::string text = "probe-echo";
    NATTraver::Address to(path.connection.remote.host, static_cast<uint16_t>(path.connection.remote.port));
    for (int attempt = 0; attempt < 5; ++attempt) {
        path.socket->sendTo(text.data(), static_cast<int>(text.size()), to);
        for (int i = 0; i < 10; ++i) {
            char buffer[2048];
            NATTraver::Address from;
            const int n = path.socket->recvFrom(buffer, sizeof(buffer), from, 50);
            if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == text) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    ProbeTool::keepLanBroadcastOnLoopback();
    const ProbeTool::ProbeArgs args(argc, argv);
    const std::string server = args.text("--server", "127.0.0.1:0");
    const std::string device = args.text("--device", "D1");
    const bool relay = args.number("--relay", 1) != 0;
    const bool local = args.number("--local", 0) != 0;
    const bool linkSwitch = args.number("--link-switch", 0) != 0;
    const bool portGuess = args.number("--port-guess", 1) != 0;
    const int limitMs = int(args.number("--limit", 20000));
    ProbeTool::setProbeLogLevel();
    Tou::P2PConfig config;
    config.serverAddress = ProbeTool::hostOf(server);
    config.serverPort = ProbeTool::portOf(server);
    config.passwordKey = "key";
    config.clientName = "probe";
    Memory::TSharedPtr<Tou::CProxyP2PClient> holder(
        new Tou::CProxyP2PClient(Tou::CProxyP2PClient::roleClient));
    holder->startClient(config);

    const auto start = std::chrono::steady_clock::now();
    Tou::CLinkThroughClient client(holder, config, relay, portGuess, local, linkSwitch, device.c_str(), 1, 0);
    Tou::LinkThroughInfo info;
    int type = -1;
    int result = Tou::kLinkPending;
    while (result == Tou::kLinkPending &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limitMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        result = client.getLinkResult(info, type);
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    const bool echoed = result == Tou::kLinkLinked && echoes(info);
    std::printf("decided result=%d type=%d ms=%lld remote=%s:%d echo=%s\n", result, type, ms,
                info.connection.remote.host, info.connection.remote.port, echoed ? "ok" : "fail");
    std::fflush(stdout);
    return echoed ? 0 : 1;
}
