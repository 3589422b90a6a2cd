// Cost of building a connectivity-check request and of parsing a received one; both run
// once per datagram on an agent's event-driver thread.
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/StunMsg.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using Korvel::NATTraver::Address;
using Korvel::NATTraver::CStunMSG;
using Korvel::NATTraver::StunChunk;

const uint8_t kId[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> buildRequest(const Address& to)
{
    CStunMSG msg;
    msg.createBindingRequest();
    msg.addIceControlling(kId, 8);
    msg.addSourceAddress(to.getSockAddr());
    StunChunk* chunks = nullptr;
    int count = 0;
    std::vector<uint8_t> out;
    if (msg.toIOVec(&chunks, &count)) {
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = static_cast<const uint8_t*>(chunks[i].base);
            out.insert(out.end(), p, p + chunks[i].length);
        }
    }
    return out;
}

void BuildCheckRequest(benchmark::State& state)
{
    Address to("127.0.0.1", 5000);
    for (auto _ : state) {
        std::vector<uint8_t> wire = buildRequest(to);
        benchmark::DoNotOptimize(wire.data());
    }
}
BENCHMARK(BuildCheckRequest);

void ParseCheckRequest(benchmark::State& state)
{
    Address to("127.0.0.1", 5000);
    std::vector<uint8_t> wire = buildRequest(to);
    for (auto _ : state) {
        CStunMSG msg;
        benchmark::DoNotOptimize(msg.parse(wire.data(), static_cast<unsigned>(wire.size())));
        uint8_t id[8];
        benchmark::DoNotOptimize(CStunMSG::readIceId(msg.getAttributes().iceControlling, id));
    }
}
BENCHMARK(ParseCheckRequest);

void InvertDatagram(benchmark::State& state)
{
    std::vector<uint8_t> buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        CStunMSG::invertBytes(buffer.data(), static_cast<int>(buffer.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(InvertDatagram)->Arg(44)->Arg(2048);

} // namespace

BENCHMARK_MAIN();
