// Cost of one signalling request: writing it, reading it on the other side,
// and signing its token. A link attempt does each once per datagram.
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/Wsse.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

using namespace Korvel::Tou;

const char kBody[] =
    "<body><Identify>3 a7 0 ff 12 5 9c 41</Identify><LocalAddr>63.87.254.245:40000</LocalAddr>"
    "<PubAddr>0.0.0.0:40000</PubAddr><version>5.0.0</version></body>";

P2PHttpMsg signedRequest()
{
    P2PHttpMsg msg;
    msg.kind = kHttpMsgPost;
    strcpy(msg.target, "/device/DEV001/p2p-channel");
    msg.cseq = -123456789;
    msg.hasWsse = 1;
    fillWsseToken(&msg.wsse, "P2PClient", "0123456789abcdef", -123456789, 1466474400);
    msg.body = kBody;
    msg.contentLength = static_cast<int>(strlen(kBody));
    return msg;
}

void BuildSignedRequest(benchmark::State& state)
{
    const P2PHttpMsg msg = signedRequest();
    char buffer[kHttpMsgBufferSize];
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildHttpMsg(&msg, buffer, sizeof(buffer)));
    }
}
BENCHMARK(BuildSignedRequest);

void ParseSignedRequest(benchmark::State& state)
{
    const P2PHttpMsg msg = signedRequest();
    char buffer[kHttpMsgBufferSize];
    const int length = buildHttpMsg(&msg, buffer, sizeof(buffer));
    P2PHttpMsg read;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseHttpMsg(&read, buffer, length));
    }
}
BENCHMARK(ParseSignedRequest);

void SignToken(benchmark::State& state)
{
    WsseToken token = signedRequest().wsse;
    for (auto _ : state) {
        benchmark::DoNotOptimize(signWsse(&token, "0123456789abcdef"));
    }
}
BENCHMARK(SignToken);

} // namespace

BENCHMARK_MAIN();
