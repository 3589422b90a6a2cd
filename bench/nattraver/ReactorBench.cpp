// Cost of one reactor pass with many watched descriptors, and of a UDP
// datagram round trip over loopback through the socket wrapper.
#include "korvel/nattraver/ReactorSelect.h"
#include "korvel/nattraver/Socket.h"

#include "korvel/infra/ThreadId.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using Korvel::NATTraver::Address;
using Korvel::NATTraver::Socket;
using Korvel::Tou::IReactorImp;

struct Drain
{
    Socket* socket = nullptr;
    bool onReadable(int)
    {
        char buffer[64];
        Address from;
        while (socket->recvFrom(buffer, sizeof(buffer), from, 0) > 0) {
        }
        return true;
    }
};

void ReactorPassWithOneReady(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<Drain> drains(static_cast<std::size_t>(count));
    std::unique_ptr<IReactorImp> reactor(Korvel::Tou::createReactorImp(2, Korvel::Infra::currentThreadId()));
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<Socket>(true);
        Address any("127.0.0.1", 0);
        if (socket->bind(any) != 0) {
            state.SkipWithError("bind failed (descriptor limit?)");
            return;
        }
        Drain& drain = drains[static_cast<std::size_t>(i)];
        drain.socket = socket.get();
        reactor->registFd(socket->getFd(), IReactorImp::Handler(&Drain::onReadable, &drain));
        sockets.push_back(std::move(socket));
    }
    Address target;
    sockets.back()->getSockName(target);
    Socket sender(true);
    timeval wait{1, 0};
    for (auto _ : state) {
        sender.sendTo("x", 1, target);
        reactor->dispatch(&wait);
    }
}
BENCHMARK(ReactorPassWithOneReady)->Arg(1)->Arg(100)->Arg(1000);

void UdpRoundTrip(benchmark::State& state)
{
    Socket a(true);
    Socket b(true);
    Address la("127.0.0.1", 0);
    Address lb("127.0.0.1", 0);
    if (a.bind(la) != 0 || b.bind(lb) != 0) {
        state.SkipWithError("bind failed");
        return;
    }
    char buffer[2048] = {};
    Address from;
    for (auto _ : state) {
        a.sendTo(buffer, 1200, lb);
        b.recvFrom(buffer, sizeof(buffer), from, 1000);
        b.sendTo(buffer, 1200, la);
        a.recvFrom(buffer, sizeof(buffer), from, 1000);
    }
}
BENCHMARK(UdpRoundTrip);

} // namespace

BENCHMARK_MAIN();
