// A device for tests and for trying the tunnel by hand:
//   korvel-device --server host:port [--id D1] [--key key] [--lan-port N]
//       [--echo-port N] [--local-ip TEXT] [--info JSON] [--log-level N]
//       [--seconds N]
// Runs the device-side proxy server for one device id against the signalling
// server at host:port and a TCP echo service on 127.0.0.1 that the tunnel's
// sessions reach. Prints "echo-port N" and "lan-port N" at once, "state N"
// on each change of the proxy state (3: online), "channels N" on each change
// of the number of channel servers (one per finished link), and runs until
// SIGINT, SIGTERM or the --seconds limit.
//
// --lan-port: the port of the LAN listener; without it the listener is off.
// --local-ip: the address the device announces as its own (LocalAddr, which
//   travels inverted). The default 127.0.0.1 keeps a client's checks toward it
//   on this host; "" announces the real interfaces.
#include "deviceprogram/EchoService.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/p2psdk/P2PDevice.h"
#include "korvel/tou/channel/ProxyServerConfig.h"
#include "korvel/tou/proxy/ProxyServerImpl.h"

#include "ProbeArgs.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s --server host:port [--id D1] [--key key] [--lan-port N] [--echo-port N] "
                 "[--local-ip TEXT] [--info JSON] [--log-level N] [--seconds N]\n",
                 program);
    return 2;
}

bool readPort(const char* text, long& out)
{
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 0 && out <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    // Devices run beside test processes on one host: start the port-0 walk
    // at a place of this process's own, so no late datagram of another
    // process lands on a port this one takes.
    Korvel::NATTraver::Socket::setPortCounter(static_cast<uint16_t>(::getpid() * 7919u));
    const ProbeTool::ProbeArgs args(argc, argv);
    if (!args.onlyPairsOf({"--server", "--id", "--key", "--lan-port", "--echo-port", "--local-ip", "--info",
                           "--log-level", "--seconds"})) {
        return usage(argv[0]);
    }
    const std::string server = args.text("--server", "");
    const std::string deviceId = args.text("--id", "D1");
    const std::string key = args.text("--key", "key");
    const std::string localIp = args.text("--local-ip", "127.0.0.1");
    const std::string info = args.text("--info", "");
    long lanPort = -1;
    long echoPort = 0;
    if ((args.has("--lan-port") && !readPort(args.text("--lan-port", "").c_str(), lanPort)) ||
        (args.has("--echo-port") && !readPort(args.text("--echo-port", "").c_str(), echoPort))) {
        return usage(argv[0]);
    }
    const int logLevel = static_cast<int>(args.number("--log-level", 2));
    const long seconds = args.number("--seconds", 0);
    const size_t colon = server.rfind(':');
    long serverPort = 0;
    if (colon == std::string::npos || !readPort(server.c_str() + colon + 1, serverPort) || serverPort == 0) {
        return usage(argv[0]);
    }
    const std::string serverHost = server.substr(0, colon);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    Korvel::NATTraver::setLogLevel(logLevel);
    if (!localIp.empty()) {
        Korvel::NATTraver::Address::setLocalIPOverride({localIp});
    }

    Korvel::Testing::CEchoService echo(static_cast<uint16_t>(echoPort));
    if (echo.port() == 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", echoPort);
        return 1;
    }
    // Without a LAN port the listener binds a port of its own for a moment
    // and is switched off right after.
    Korvel::Tou::setP2PDeviceLanPort(lanPort > 0 ? static_cast<uint16_t>(lanPort) : 0);
    std::printf("echo-port %u\n", echo.port());
    std::printf("lan-port %ld\n", lanPort > 0 ? lanPort : 0);
    std::fflush(stdout);

    auto device = std::make_unique<Korvel::Tou::CProxyServerImpl>(
        serverHost.c_str(), static_cast<unsigned short>(serverPort), key.c_str(), deviceId.c_str());
    if (lanPort <= 0) {
        device->setProxyOption(Korvel::Tou::CProxyServerConfig::optionLocal, 0);
    }
    if (!info.empty() && !device->setDeviceInfo(info.c_str())) {
        std::fprintf(stderr, "device information refused\n");
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int shown = -1;
    size_t shownChannels = 0;
    while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        const int state = device->getState();
        if (state != shown) {
            shown = state;
            std::printf("state %d\n", state);
            std::fflush(stdout);
        }
        const size_t channels = device->getChannelServerCount();
        if (channels != shownChannels) {
            shownChannels = channels;
            std::printf("channels %zu\n", channels);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    device.reset();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
