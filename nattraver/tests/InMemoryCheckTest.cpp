#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "UdpTestEndpoint.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/iceagent/IceAgent.h"
#include "korvel/nattraver/stunclient/StunClient.h"

using namespace Korvel::NATTraver;
using Korvel::NATTraver::Testing::UdpTestEndpoint;

namespace {

// A datagram in flight between two ends that live only in memory.
struct Flight
{
    std::string bytes;
    uint16_t toPort;
};

struct Outcome
{
    int calls = 0;
    int result = -1;
    ConnectionInfo info{};
    MappedAddress mapped{};

    static void onIce(int result, ConnectionInfo* info, void* user)
    {
        auto* self = static_cast<Outcome*>(user);
        ++self->calls;
        self->result = result;
        self->info = *info;
    }
    static void onStun(int result, MappedAddress* mapped, void* user)
    {
        auto* self = static_cast<Outcome*>(user);
        ++self->calls;
        self->result = result;
        self->mapped = *mapped;
    }
};

const uint8_t kIdA[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kIdB[8] = {9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint64_t kStart = 1000000; // clocks that start at 0 meet the schedules' sentinels

IceAgentConfig checkConfig(int fd, const uint8_t* own, const uint8_t* peer, uint16_t peerPort)
{
    IceAgentConfig c{};
    c.socket = fd;
    std::memcpy(c.localId, own, 8);
    std::memcpy(c.peerId, peer, 8);
    c.timeoutMs = 2000;
    std::strcpy(c.entries[0].host, "127.0.0.1");
    c.entries[0].port = c.entries[0].portLow = c.entries[0].portHigh = peerPort;
    c.count = 1;
    return c;
}

// Two agents check each other through a path the test holds, under a clock
// the test moves: no socket is read, no thread runs, no time passes.
TEST(InMemoryCheck, TwoAgentsCheckEachOtherUnderAClockTheTestMoves)
{
    struct Row
    {
        const char* name;
        bool invertA, invertB;
        int dropEvery; // 0: none, 1: all, n: every n-th datagram
        int expect;
    };
    for (const Row& row :
         {Row{"clean path", false, false, 0, 1}, Row{"both inverted", true, true, 0, 1},
          Row{"every third datagram lost", false, false, 3, 1},
          Row{"only one side inverted", true, false, 0, 0}, Row{"all lost", false, false, 1, 0}}) {
        SCOPED_TRACE(row.name);
        UdpTestEndpoint unusedA, unusedB; // descriptors the agents are configured with, never read
        const uint16_t portA = 40001, portB = 40002;
        CICEAgent a, b;
        Outcome oa, ob;
        IceAgentConfig ca = checkConfig(unusedA.fd(), kIdA, kIdB, portB);
        IceAgentConfig cb = checkConfig(unusedB.fd(), kIdB, kIdA, portA);
        ASSERT_TRUE(a.setConfig(&ca));
        ASSERT_TRUE(b.setConfig(&cb));
        a.setConnInfoHandler(ConnectionInfoHandler(&Outcome::onIce), &oa);
        b.setConnInfoHandler(ConnectionInfoHandler(&Outcome::onIce), &ob);
        if (row.invertA)
            a.setInvertMode();
        if (row.invertB)
            b.setInvertMode();
        std::deque<Flight> path;
        int sent = 0;
        auto sinkFrom = [&](uint16_t) {
            return [&](const char* data, int len, const Address& to) {
                ++sent;
                if (row.dropEvery == 0 || sent % row.dropEvery != 0)
                    path.push_back(Flight{std::string(data, static_cast<size_t>(len)), to.getPort()});
                return len;
            };
        };
        a.setDatagramSink(sinkFrom(portA));
        b.setDatagramSink(sinkFrom(portB));
        ASSERT_TRUE(a.beginCheck(kStart));
        ASSERT_TRUE(b.beginCheck(kStart));
        uint64_t now = kStart;
        while ((oa.calls == 0 || ob.calls == 0) && now < kStart + 5000) {
            now += 10;
            a.heartbeat(now);
            b.heartbeat(now);
            while (!path.empty()) {
                Flight f = path.front();
                path.pop_front();
                CICEAgent& to = f.toPort == portA ? a : b;
                const Address from("127.0.0.1", f.toPort == portA ? portB : portA);
                to.onDatagram(reinterpret_cast<const uint8_t*>(f.bytes.data()),
                              static_cast<int>(f.bytes.size()), from, now);
            }
        }
        EXPECT_EQ(1, oa.calls);
        EXPECT_EQ(row.expect, oa.result);
        if (row.expect == 1) {
            EXPECT_EQ(portB, oa.info.remote.port);
            EXPECT_LT(now - kStart, 2000u);
        } else {
            EXPECT_GE(now - kStart, 2000u) << "a failure comes at the limit, not before";
        }
    }
}

// A binding answered (or not) by a server that exists only in the test.
TEST(InMemoryCheck, BindingUnderAClockTheTestMoves)
{
    struct Row
    {
        const char* name;
        bool invert;
        bool answer;
        const char* answerFrom;
        int expect;
    };
    for (const Row& row :
         {Row{"answered", false, true, "127.0.0.1", 1}, Row{"answered inverted", true, true, "127.0.0.1", 1},
          Row{"answered by a stranger", false, true, "127.0.0.2", 0},
          Row{"silent server", false, false, "127.0.0.1", 0}}) {
        SCOPED_TRACE(row.name);
        UdpTestEndpoint unused;
        CStunClient client;
        Outcome outcome;
        StunClientConfig config{};
        config.socket = unused.fd();
        std::strcpy(config.server, "127.0.0.1");
        config.port = 3478;
        config.timeoutMs = 1000;
        config.handler = StunResultHandler(&Outcome::onStun);
        config.userData = &outcome;
        config.invert = row.invert;
        ASSERT_TRUE(client.setConfig(&config));
        std::vector<std::string> requests;
        client.setDatagramSink([&](const char* data, int len, const Address& to) {
            EXPECT_EQ(3478, to.getPort());
            requests.emplace_back(data, static_cast<size_t>(len));
            return len;
        });
        ASSERT_TRUE(client.beginBinding(kStart));
        uint64_t now = kStart;
        size_t answered = 0;
        while (outcome.calls == 0 && now < kStart + 3000) {
            client.heartbeat(now);
            for (; row.answer && answered < requests.size(); ++answered) {
                std::string request = requests[answered];
                if (row.invert)
                    for (char& c : request)
                        c = static_cast<char>(~c);
                // 0x0101 with the request's cookie and id, and a plain MAPPED-ADDRESS 203.0.113.7:40000.
                std::string answer = std::string("\x01\x01\x00\x0c", 4) + request.substr(4, 16) +
                                     std::string("\x00\x01\x00\x08\x00\x01\x9c\x40\xcb\x00\x71\x07", 12);
                if (row.invert)
                    for (char& c : answer)
                        c = static_cast<char>(~c);
                client.onDatagram(reinterpret_cast<const uint8_t*>(answer.data()),
                                  static_cast<int>(answer.size()), Address(row.answerFrom, 3478));
            }
            now += 10;
        }
        ASSERT_EQ(1, outcome.calls);
        EXPECT_EQ(row.expect, outcome.result);
        if (row.expect == 1) {
            EXPECT_STREQ("203.0.113.7", outcome.mapped.host);
            EXPECT_EQ(40000, outcome.mapped.port);
            EXPECT_EQ(1u, requests.size());
        } else {
            EXPECT_GE(now - kStart, 1000u);
            // Resent every tenth of the limit while nothing useful comes back.
            EXPECT_GE(requests.size(), 9u);
        }
    }
}

} // namespace
