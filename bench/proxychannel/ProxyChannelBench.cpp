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
#include "PatternTransfer.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/TouMessage.h"

using namespace Korvel::Tou;
using namespace Korvel::Tou::Testing;
using namespace Korvel::Bench;

namespace {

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
    printTransferRates(viaTunnel, viaKernel, total, patterns);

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
