// The signalling stand-in as a program, for trying the tunnel by hand:
//   korvel-signalling-standin [--bind IP] [--port N] [--relay host:port] [--drop-all]
//       [--unauthorized-first] [--swallow] [--blind] [--drop-stun] [--quiet]
// Serves on 127.0.0.1 (or the --bind address) until interrupted, printing every datagram.
#include "signalling/SignallingStandIn.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

void printDatagram(const Korvel::Testing::CSignallingStandIn::Datagram& datagram)
{
    std::string shown;
    for (char c : datagram.bytes) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
            shown += hex;
        } else {
            shown += c;
        }
    }
    printf("%8llu ms %s %s:%u %zu bytes: %s\n", static_cast<unsigned long long>(datagram.timeMs),
           datagram.incoming ? "<-" : "->", datagram.ip.c_str(), datagram.port, datagram.bytes.size(),
           shown.c_str());
    fflush(stdout);
}

int usage(const char* program)
{
    fprintf(stderr,
            "usage: %s [--bind IP] [--port N] [--relay host:port] [--drop-all] [--unauthorized-first] "
            "[--swallow] [--blind] "
            "[--drop-stun] [--quiet]\n",
            program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    std::string bindIp = "127.0.0.1";
    std::string relay;
    bool dropAll = false, unauthorized = false, swallow = false, blind = false, dropStun = false,
         quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (arg == "--bind" && i + 1 < argc) {
            bindIp = argv[++i];
        } else if (arg == "--relay" && i + 1 < argc) {
            relay = argv[++i];
        } else if (arg == "--drop-all") {
            dropAll = true;
        } else if (arg == "--unauthorized-first") {
            unauthorized = true;
        } else if (arg == "--swallow") {
            swallow = true;
        } else if (arg == "--blind") {
            blind = true;
        } else if (arg == "--drop-stun") {
            dropStun = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (port < 0 || port > 65535) {
        return usage(argv[0]);
    }
    Korvel::Testing::CSignallingStandIn standIn(static_cast<uint16_t>(port), bindIp);
    if (standIn.port() == 0) {
        fprintf(stderr, "cannot bind %s:%d\n", bindIp.c_str(), port);
        return 1;
    }
    standIn.setDropAll(dropAll);
    standIn.setUnauthorizedFirst(unauthorized);
    standIn.setSwallowForwarding(swallow);
    standIn.setBlind(blind);
    standIn.setDropStun(dropStun);
    if (!relay.empty()) {
        standIn.setRelayAddress(relay);
    }
    if (!quiet) {
        standIn.setTrace(printDatagram);
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    printf("signalling stand-in on %s:%u\n", bindIp.c_str(), standIn.port());
    fflush(stdout);
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
