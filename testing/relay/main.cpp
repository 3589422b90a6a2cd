// The relay server and its agents, run by hand or by the namespace scripts:
// korvel-relay-standin [--bind ip] [--port n]; prints "relay ip:port" once
// ready and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "RelayStandIn.h"
#include "WireText.h"

int main(int argc, char** argv)
{
    std::string ip = "127.0.0.1";
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bind") == 0) {
            ip = argv[i + 1];
        } else if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        }
    }
    Korvel::Testing::CRelayStandIn relay(ip, static_cast<uint16_t>(port));
    if (relay.port() == 0) {
        std::fprintf(stderr, "cannot bind %s:%d\n", ip.c_str(), port);
        return 1;
    }
    relay.setTrace(true);
    std::printf("relay %s\n", relay.address().c_str());
    std::fflush(stdout);
    Korvel::Testing::waitForTermination();
    return 0;
}
