#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UdpTestEndpoint.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/infra/Error.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/iceagent/IceAgent.h"

using namespace Korvel::NATTraver;
using Korvel::NATTraver::Testing::UdpTestEndpoint;

namespace {

const uint8_t kIdA[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const uint8_t kIdB[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
const uint8_t kIdOther[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

struct Candidate
{
    std::string host;
    int low;
    int high;
};

// What a handler was told, and on which tick or thread.
struct Report
{
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int result = -1;
    ConnectionInfo info{};

    static void handle(int result, ConnectionInfo* info, void* userData)
    {
        Report* self = static_cast<Report*>(userData);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->calls;
        self->result = result;
        self->info = *info;
        self->changed.notify_all();
    }

    bool waitForCall(int seconds)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds), [this] { return calls > 0; });
    }
};

IceAgentConfig makeConfig(int fd, const uint8_t* localId, const uint8_t* peerId, uint32_t timeoutMs,
                          const std::vector<Candidate>& candidates)
{
    IceAgentConfig c{};
    c.socket = fd;
    std::memcpy(c.localId, localId, 8);
    std::memcpy(c.peerId, peerId, 8);
    c.timeoutMs = timeoutMs;
    c.count = int(candidates.size());
    for (size_t i = 0; i < candidates.size() && i < 16; ++i) {
        std::strncpy(c.entries[i].host, candidates[i].host.c_str(), sizeof(c.entries[i].host) - 1);
        c.entries[i].port = candidates[i].low;
        c.entries[i].portLow = candidates[i].low;
        c.entries[i].portHigh = candidates[i].high;
    }
    return c;
}

// One agent on its own loopback socket, driven by hand.
struct Side
{
    UdpTestEndpoint endpoint;
    CICEAgent agent;
    Report report;
    bool alive = true;
    uint64_t reportedAt = 0;

    bool start(const IceAgentConfig& config, bool invert, uint64_t now)
    {
        if (!agent.setConfig(&config))
            return false;
        if (!agent.setConnInfoHandler(ConnectionInfoHandler(&Report::handle), &report))
            return false;
        if (invert)
            agent.setInvertMode();
        return agent.beginCheck(now);
    }

    void tick(uint64_t now)
    {
        if (!alive)
            return;
        alive = agent.heartbeat(now);
        if (!alive)
            reportedAt = now;
    }
};

uint16_t silentPort(UdpTestEndpoint& silent)
{
    return silent.port();
}

} // namespace

TEST(IceAgent, TwoAgentsFindEachOther)
{
    struct Case
    {
        const char* name;
        bool invert;
        uint64_t delayB; // B starts this much later
        int below;       // A guesses B's port in [port - below, port + 16 - below]
        bool extraCandidates;
        bool unnamedAddress; // A only knows a dead address; B's SYNs come from elsewhere
    };
    const Case cases[] = {
        {"plain", false, 0, 0, false, false},
        {"both inverted", true, 0, 0, false, false},
        {"B starts late", false, 300, 0, false, false},
        {"port guessing", false, 0, 5, false, false},
        {"inverted port guessing, late peer", true, 120, 11, false, false},
        {"several candidates, one works", false, 0, 0, true, false},
        {"answer from an address nobody named", false, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpTestEndpoint silent; // bound, never answers
        Side a, b;
        const uint16_t pa = a.endpoint.port();
        const uint16_t pb = b.endpoint.port();
        std::vector<Candidate> forA;
        if (c.extraCandidates) {
            forA.push_back({"127.0.0.9", silentPort(silent), silentPort(silent)});
            forA.push_back({"", 1, 1});
            forA.push_back({"127.0.0.1", silentPort(silent), silentPort(silent)});
        }
        if (c.unnamedAddress) {
            forA.push_back({"127.0.0.7", pb, pb});
        } else {
            forA.push_back({"127.0.0.1", pb - c.below, pb - c.below + (c.below ? 16 : 0)});
        }
        const uint64_t t0 = 20000;
        ASSERT_TRUE(a.start(makeConfig(a.endpoint.fd(), kIdA, kIdB, 2000, forA), c.invert, t0));
        bool bStarted = false;
        for (uint64_t now = t0; now <= t0 + 2500 && (a.alive || b.alive); now += 10) {
            if (!bStarted && now >= t0 + c.delayB) {
                ASSERT_TRUE(b.start(makeConfig(b.endpoint.fd(), kIdB, kIdA, 2000, {{"127.0.0.1", pa, pa}}),
                                    c.invert, now));
                bStarted = true;
            }
            a.tick(now);
            if (bStarted)
                b.tick(now);
        }
        ASSERT_EQ(1, a.report.calls);
        ASSERT_EQ(1, b.report.calls);
        EXPECT_EQ(1, a.report.result);
        EXPECT_EQ(1, b.report.result);
        EXPECT_STREQ("127.0.0.1", a.report.info.remote.host);
        EXPECT_EQ(pb, a.report.info.remote.port);
        EXPECT_EQ(pa, b.report.info.remote.port);
        // Each learned its own address from whichever of the peer's messages carried it.
        for (const ConnectionInfo* info : {&a.report.info, &b.report.info}) {
            if (info->local.port != 0) {
                EXPECT_STREQ("127.0.0.1", info->local.host);
            }
        }
        EXPECT_TRUE(a.report.info.local.port == pa || b.report.info.local.port == pb);
        EXPECT_EQ(CICEAgent::stateFinished, a.agent.getState());
    }
}

TEST(IceAgent, FailsOnceWithinTheLimitWhenNothingUsableAnswers)
{
    struct Case
    {
        const char* name;
        bool peerRuns;
        const uint8_t* peerSendsId; // the id B puts in its messages
        bool invertA;
        bool invertB;
    };
    const Case cases[] = {
        {"silent peer", false, kIdB, false, false},
        {"peer with another id", true, kIdOther, false, false},
        {"only one side inverts", true, kIdB, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side a, b;
        const uint64_t t0 = 50000;
        const uint32_t limit = 500;
        ASSERT_TRUE(a.start(makeConfig(a.endpoint.fd(), kIdA, kIdB, limit,
                                       {{"127.0.0.1", b.endpoint.port(), b.endpoint.port()}}),
                            c.invertA, t0));
        if (c.peerRuns) {
            ASSERT_TRUE(b.start(makeConfig(b.endpoint.fd(), c.peerSendsId, kIdA, limit,
                                           {{"127.0.0.1", a.endpoint.port(), a.endpoint.port()}}),
                                c.invertB, t0));
        }
        for (uint64_t now = t0; now <= t0 + 2000 && a.alive; now += 10) {
            a.tick(now);
            if (c.peerRuns)
                b.tick(now);
        }
        EXPECT_EQ(1, a.report.calls);
        EXPECT_EQ(0, a.report.result);
        // Time-out at the first tick past the limit, erased at the next, reported at the one after.
        EXPECT_EQ(t0 + limit + 30, a.reportedAt);
        EXPECT_EQ(0, a.report.info.remote.port) << "a failure leaves the result unset";
    }
}

TEST(IceAgent, SessionsPerCandidateAreClampedToSaneRanges)
{
    UdpTestEndpoint own;
    Address::setLocalIPOverride({"192.0.2.10"});
    // Cleared however the test ends: a failed assertion must not leave later tests a fake host.
    struct ClearOverride
    {
        ~ClearOverride() { Address::clearLocalIPOverride(); }
    } clearOverride;
    const uint16_t ownPort = own.port();
    struct Case
    {
        const char* name;
        std::vector<Candidate> candidates;
        int count; // -1: the number of candidates
        std::vector<int> expectFirst;
        size_t expectSessions;
    };
    std::vector<Case> cases = {
        {"one port", {{"198.51.100.1", 5000, 5000}}, -1, {5000}, 1},
        {"port guessing", {{"198.51.100.1", 5000, 5016}}, -1, {5000}, 17},
        {"a garbled range is cut to 17 ports", {{"198.51.100.1", 5000, 60000}}, -1, {5000}, 17},
        {"no port past 65535", {{"198.51.100.1", 65530, 65546}}, -1, {65530}, 6},
        {"port 0 and below are never checked", {{"198.51.100.1", 0, 0}, {"198.51.100.2", -3, -3}}, -1, {}, 0},
        {"range below portLow - 1 gives portLow only", {{"198.51.100.1", 5000, 4990}}, -1, {5000}, 1},
        {"bounds at the ends of int neither overflow nor make sessions",
         {{"198.51.100.1", INT_MAX - 2, INT_MAX}, {"198.51.100.2", INT_MIN, INT_MAX}, {"198.51.100.3", -5, 3}},
         -1,
         {},
         3},
        {"empty hosts take no index", {{"", 7000, 7000}, {"198.51.100.1", 5000, 5000}}, -1, {5000}, 1},
        {"own address and port skipped unless first",
         {{"192.0.2.10", ownPort - 3, ownPort + 3}},
         -1,
         {ownPort - 3},
         6},
        {"own port as portLow is kept", {{"192.0.2.10", ownPort, ownPort + 2}}, -1, {ownPort}, 3},
        {"count above 16 is clamped",
         std::vector<Candidate>(16, Candidate{"198.51.100.1", 5000, 5000}),
         1000,
         {5000},
         16},
        {"negative count means none", {{"198.51.100.1", 5000, 5000}}, -5, {}, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CICEAgent agent;
        Report report;
        IceAgentConfig config = makeConfig(own.fd(), kIdA, kIdB, 2000, c.candidates);
        if (c.count != -1)
            config.count = c.count;
        ASSERT_TRUE(agent.setConfig(&config));
        ASSERT_TRUE(agent.setConnInfoHandler(ConnectionInfoHandler(&Report::handle), &report));
        ASSERT_TRUE(agent.beginCheck(1000));
        auto sessions = agent.sessions();
        EXPECT_EQ(c.expectSessions, sessions.size());
        for (size_t i = 0; i < sessions.size(); ++i) {
            EXPECT_EQ(int(i), sessions[i].index) << "indexes are dense";
            EXPECT_GE(sessions[i].port, 1);
            EXPECT_LE(sessions[i].port, 65535);
            if (std::string(c.name).rfind("own address", 0) == 0) {
                EXPECT_NE(ownPort, sessions[i].port);
            }
        }
        for (size_t i = 0; i < c.expectFirst.size() && i < sessions.size(); ++i) {
            EXPECT_EQ(c.expectFirst[i], sessions[i].port);
        }
        std::set<int> distinct;
        for (auto& s : sessions)
            distinct.insert(s.port);
        if (c.candidates.size() == 1) {
            EXPECT_EQ(sessions.size(), distinct.size()) << "no port twice";
        }
    }
}

TEST(IceAgent, OnlyTheLowestSessionToAnAnsweringAddressSurvives)
{
    Side a, b;
    const uint16_t pb = b.endpoint.port();
    const uint64_t t0 = 1000;
    // Sessions to 127.0.0.1 on pb - 8 .. pb + 8; B's SYN prunes them to the first one.
    ASSERT_TRUE(
        a.start(makeConfig(a.endpoint.fd(), kIdA, kIdB, 2000, {{"127.0.0.1", pb - 8, pb + 8}}), false, t0));
    ASSERT_EQ(17u, a.agent.sessions().size());
    ASSERT_TRUE(b.start(
        makeConfig(b.endpoint.fd(), kIdB, kIdA, 2000, {{"127.0.0.1", a.endpoint.port(), a.endpoint.port()}}),
        false, t0));
    b.tick(t0 + 10); // B's first SYN
    ASSERT_TRUE(a.endpoint.waitReadable(5000));
    a.tick(t0 + 10); // A takes it in
    auto sessions = a.agent.sessions();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(0, sessions[0].index);
    EXPECT_EQ(pb, sessions[0].port) << "the survivor now talks to where the peer's SYN came from";
    EXPECT_EQ(CICESession::stateSynReceived, sessions[0].state);
}

TEST(IceAgent, RefusesCallsOutOfOrder)
{
    UdpTestEndpoint own;
    CICEAgent agent;
    Report report;
    IceAgentConfig config = makeConfig(own.fd(), kIdA, kIdB, 20000, {{"127.0.0.1", 9, 9}});
    EXPECT_FALSE(agent.beginCheck(1000)) << "no handler";
    ASSERT_TRUE(agent.setConfig(&config));
    ASSERT_TRUE(agent.setConfig(&config)) << "may be configured again before the start";
    ASSERT_TRUE(agent.setConnInfoHandler(ConnectionInfoHandler(&Report::handle), &report));
    ASSERT_TRUE(agent.beginCheck(1000));
    EXPECT_FALSE(agent.beginCheck(1000)) << "ice is running";
    EXPECT_FALSE(agent.setConfig(&config));
    EXPECT_FALSE(agent.setConnInfoHandler(ConnectionInfoHandler(&Report::handle), &report));

    // A limit of 20000 is taken as 10000.
    uint64_t now = 1000;
    while (agent.heartbeat(now))
        now += 10;
    EXPECT_EQ(1000u + 10000 + 30, now);
    EXPECT_EQ(0, report.result);

    uint8_t id[16];
    EXPECT_FALSE(IICEAgent::generateID(id, 7));
    ASSERT_TRUE(IICEAgent::generateID(id, 16));
    for (uint8_t x : id)
        EXPECT_LT(x, 255);
}

TEST(IceAgent, ComesFromItsFactoryAndKeepsReservedSlotsClosed)
{
    CICEAgent::CFactory::instance();
    auto agent = Korvel::Component::createComponent<IICEAgent>(Korvel::Component::ClassID{"Local"},
                                                               Korvel::Component::localServerInfo);
    ASSERT_TRUE(static_cast<bool>(agent));
    EXPECT_STREQ("ICEAgent", agent->version().name);
    Korvel::Infra::setLastError(0);
    EXPECT_FALSE(agent->reserved28());
    EXPECT_EQ(unsigned(Korvel::Component::errorReservedOperation), Korvel::Infra::getLastError());
}

// The agents as the tunnel uses them: made by the factory, each on its own event-driver thread.
TEST(IceAgent, AgentsOnTheirOwnThreadsReportOnce)
{
    struct Case
    {
        const char* name;
        bool peerRuns;
        bool invert;
        int expect;
    };
    for (const Case& c : {Case{"plain", true, false, 1}, Case{"inverted", true, true, 1},
                          Case{"silent peer", false, false, 0}}) {
        SCOPED_TRACE(c.name);
        UdpTestEndpoint ea, eb;
        Report ra, rb;
        CICEAgent::CFactory::instance();
        auto a = Korvel::Component::createComponent<IICEAgent>(Korvel::Component::ClassID{"Local"},
                                                               Korvel::Component::localServerInfo);
        auto b = Korvel::Component::createComponent<IICEAgent>(Korvel::Component::ClassID{"Local"},
                                                               Korvel::Component::localServerInfo);
        ASSERT_TRUE(a && b);
        // The check needs a few 10 ms ticks of both threads; a loaded machine may stall them far
        // longer, so the limit is generous where success is expected and short where it is not.
        const uint32_t limit = c.expect == 1 ? 8000 : 500;
        IceAgentConfig ca = makeConfig(ea.fd(), kIdA, kIdB, limit, {{"127.0.0.1", eb.port(), eb.port()}});
        IceAgentConfig cb = makeConfig(eb.fd(), kIdB, kIdA, limit, {{"127.0.0.1", ea.port(), ea.port()}});
        ASSERT_TRUE(a->setConfig(&ca));
        ASSERT_TRUE(a->setConnInfoHandler(ConnectionInfoHandler(&Report::handle), &ra));
        if (c.invert)
            a->setInvertMode();
        if (c.peerRuns) {
            ASSERT_TRUE(b->setConfig(&cb));
            ASSERT_TRUE(b->setConnInfoHandler(ConnectionInfoHandler(&Report::handle), &rb));
            if (c.invert)
                b->setInvertMode();
        }
        ASSERT_TRUE(a->startConnectCheck());
        if (c.peerRuns) {
            ASSERT_TRUE(b->startConnectCheck());
        }
        ASSERT_TRUE(ra.waitForCall(30));
        if (c.peerRuns) {
            ASSERT_TRUE(rb.waitForCall(30));
        }
        std::lock_guard<std::mutex> ga(ra.lock);
        EXPECT_EQ(1, ra.calls);
        EXPECT_EQ(c.expect, ra.result);
        if (c.expect == 1) {
            EXPECT_EQ(eb.port(), ra.info.remote.port);
            std::lock_guard<std::mutex> gb(rb.lock);
            EXPECT_EQ(1, rb.calls);
            EXPECT_EQ(1, rb.result);
            EXPECT_EQ(ea.port(), rb.info.remote.port);
        }
    }
}

namespace {

void destroyAgent(int, ConnectionInfo*, void* agent)
{
    delete static_cast<CICEAgent*>(agent);
}

void runAgentWhoseHandlerDestroysIt()
{
    UdpTestEndpoint own;
    UdpTestEndpoint silent;
    CICEAgent* agent = new CICEAgent();
    IceAgentConfig c = makeConfig(own.fd(), kIdA, kIdB, 100, {{"127.0.0.1", silent.port(), silent.port()}});
    agent->setConfig(&c);
    agent->setConnInfoHandler(ConnectionInfoHandler(&destroyAgent), agent);
    agent->startConnectCheck();
    for (int i = 0; i < 3000; ++i) // the report comes after about 130 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

// The handler runs on the agent's own thread, which the destructor stops: destroying the agent
// there would leave that thread walking freed memory, so its driver ends the process instead.
TEST(IceAgentDeathTest, AHandlerThatDestroysItsAgentEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runAgentWhoseHandlerDestroysIt(), "destroyed by one of its own procedures");
}
