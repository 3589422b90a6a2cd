#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "UdpTestEndpoint.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/stunclient/StunClient.h"

extern char** environ;

using namespace Korvel::NATTraver;
using Korvel::NATTraver::Testing::UdpTestEndpoint;

namespace {

// Collects what the result handler was told, from whichever thread it ran on.
struct Outcome
{
    std::mutex lock;
    int calls = 0;
    int result = -1;
    MappedAddress address{};
    std::thread::id thread;

    static void handle(int result, MappedAddress* address, void* userData)
    {
        Outcome* self = static_cast<Outcome*>(userData);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->calls;
        self->result = result;
        self->address = *address;
        self->thread = std::this_thread::get_id();
    }

    int callCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

StunClientConfig makeConfig(int fd, uint16_t serverPort, uint32_t timeoutMs, Outcome& outcome,
                            bool async = false, bool invert = false, const char* server = "127.0.0.1")
{
    StunClientConfig c{};
    c.socket = fd;
    std::strncpy(c.server, server, sizeof(c.server) - 1);
    c.port = serverPort;
    c.async = async;
    c.timeoutMs = timeoutMs;
    c.handler = StunResultHandler(&Outcome::handle);
    c.userData = &outcome;
    c.invert = invert;
    return c;
}

// A binding response as a server would build it; the mapped address goes in as given.
std::vector<uint8_t> response(const uint8_t tid[12], const std::vector<uint8_t>& mappedValue,
                              uint16_t attrType = Stun::kMappedAddress)
{
    std::vector<uint8_t> b = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    b.insert(b.end(), tid, tid + 12);
    b.push_back(uint8_t(attrType >> 8));
    b.push_back(uint8_t(attrType));
    b.push_back(uint8_t(mappedValue.size() >> 8));
    b.push_back(uint8_t(mappedValue.size()));
    b.insert(b.end(), mappedValue.begin(), mappedValue.end());
    while (b.size() % 4)
        b.push_back(0);
    b[2] = uint8_t((b.size() - 20) >> 8);
    b[3] = uint8_t(b.size() - 20);
    return b;
}

const std::vector<uint8_t> kMapped1234 = {0, 1, 0x16, 0x2E, 1, 2, 3, 4}; // 1.2.3.4:5678

// A scripted server on its own thread: answers each request it gets with what reply() builds.
class FakeStunServer
{
public:
    using Reply =
        std::function<void(FakeStunServer&, const UdpTestEndpoint::Datagram& request, const uint8_t tid[12])>;

    explicit FakeStunServer(Reply reply, bool invert = false) : m_reply(std::move(reply)), m_invert(invert)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeStunServer()
    {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_endpoint.port(); }
    int requests() const { return m_requests; }
    void send(const std::vector<uint8_t>& bytes, uint16_t port)
    {
        m_endpoint.sendTo(m_invert ? Testing::inverted(bytes) : bytes, port);
    }

    UdpTestEndpoint other; // a second socket, for answers from the wrong address

private:
    void run()
    {
        while (!m_stop) {
            UdpTestEndpoint::Datagram d;
            if (!m_endpoint.receive(d, 20))
                continue;
            std::vector<uint8_t> bytes = m_invert ? Testing::inverted(d.bytes) : d.bytes;
            CStunMSG msg;
            if (msg.parse(bytes.data(), unsigned(bytes.size())) != 0 ||
                msg.getType() != Stun::kBindingRequest)
                continue;
            ++m_requests;
            uint8_t tid[12];
            msg.getMessageId(tid);
            m_reply(*this, d, tid);
        }
    }

    UdpTestEndpoint m_endpoint;
    Reply m_reply;
    bool m_invert;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

} // namespace

TEST(StunClient, SyncBindingReportsOnceBeforeReturning)
{
    FakeStunServer server([](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
        s.send(response(tid, kMapped1234), d.fromPort());
    });
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient client;
    StunClientConfig c = makeConfig(own.fd(), server.port(), 5000, outcome);
    ASSERT_TRUE(client.setConfig(&c));
    EXPECT_TRUE(client.sendBindingRequest());
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(1, outcome.result);
    EXPECT_STREQ("1.2.3.4", outcome.address.host);
    EXPECT_EQ(5678, outcome.address.port);
    EXPECT_EQ(own.fd(), outcome.address.socket);
    EXPECT_EQ(std::this_thread::get_id(), outcome.thread);
    EXPECT_EQ(CStunClient::stateIdle, client.getState());
}

// Answers that must not complete a binding: each case ends at the time limit with "0.0.0.0".
TEST(StunClient, IgnoresAnswersThatAreNotForItsRequest)
{
    struct Case
    {
        const char* name;
        FakeStunServer::Reply reply;
        bool clientInverts;
        bool serverInverts;
    };
    std::vector<Case> cases = {
        {"only XOR-MAPPED-ADDRESS",
         [](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
             s.send(response(tid, kMapped1234, Stun::kXorMappedAddress), d.fromPort());
         },
         false, false},
        {"IPv6 mapped address",
         [](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
             std::vector<uint8_t> v = {0, 2, 0x16, 0x2E};
             v.resize(20, 1);
             s.send(response(tid, v), d.fromPort());
         },
         false, false},
        {"another transaction id",
         [](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
             uint8_t other[12];
             std::memcpy(other, tid, 12);
             other[0] ^= 0x55;
             s.send(response(other, kMapped1234), d.fromPort());
         },
         false, false},
        {"the right answer from another address",
         [](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
             s.other.sendTo(response(tid, kMapped1234), d.fromPort());
         },
         false, false},
        {"an address value cut short at the end of a full datagram",
         [](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
             std::vector<uint8_t> b = response(tid, std::vector<uint8_t>(2020, 0), 0x7777);
             b.resize(2044);
             b.insert(b.end(), {0x00, 0x01, 0x00, 0x00}); // MAPPED-ADDRESS with an empty value
             b[2] = uint8_t((b.size() - 20) >> 8);
             b[3] = uint8_t(b.size() - 20);
             s.send(b, d.fromPort());
         },
         false, false},
        {"a plain server to an inverting client",
         [](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
             s.send(response(tid, kMapped1234), d.fromPort());
         },
         true, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStunServer server(c.reply, c.serverInverts);
        UdpTestEndpoint own;
        Outcome outcome;
        CStunClient client;
        StunClientConfig config = makeConfig(own.fd(), server.port(), 300, outcome, false, c.clientInverts);
        ASSERT_TRUE(client.setConfig(&config));
        EXPECT_FALSE(client.sendBindingRequest());
        EXPECT_EQ(1, outcome.calls);
        EXPECT_EQ(0, outcome.result);
        EXPECT_STREQ("0.0.0.0", outcome.address.host);
        EXPECT_EQ(own.fd(), outcome.address.socket);
        if (!c.clientInverts) {
            // The server's thread may still be behind on a loaded machine.
            EXPECT_TRUE(Testing::waitUntil([&] { return server.requests() >= 1; }));
        }
    }
}

TEST(StunClient, InvertedExchangeSucceedsWhenBothEndsInvert)
{
    FakeStunServer server([](FakeStunServer& s, const UdpTestEndpoint::Datagram& d,
                             const uint8_t tid[12]) { s.send(response(tid, kMapped1234), d.fromPort()); },
                          true);
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient client;
    StunClientConfig c = makeConfig(own.fd(), server.port(), 5000, outcome, false, true);
    ASSERT_TRUE(client.setConfig(&c));
    EXPECT_TRUE(client.sendBindingRequest());
    EXPECT_EQ(1, outcome.result);
    EXPECT_STREQ("1.2.3.4", outcome.address.host);
}

// Driven by hand: when requests go out and when the binding gives up, without sleeping.
TEST(StunClient, ResendsEveryTenthOfTheLimitAndFailsAfterIt)
{
    struct Case
    {
        uint32_t limit;
        uint64_t spacing; // first tick strictly after a tenth of the (capped) limit
        uint64_t lastTick;
    };
    for (const Case& c : {Case{3000, 310, 3010}, Case{60000, 1010, 10010}}) {
        SCOPED_TRACE(c.limit);
        UdpTestEndpoint server;
        UdpTestEndpoint own;
        Outcome outcome;
        CStunClient client;
        StunClientConfig config = makeConfig(own.fd(), server.port(), c.limit, outcome);
        ASSERT_TRUE(client.setConfig(&config));
        const uint64_t t0 = 1000;
        ASSERT_TRUE(client.beginBinding(t0));
        std::vector<uint64_t> sent;
        uint64_t now = t0;
        for (; client.heartbeat(now); now += 10) {
            // Loopback delivery may lag on a loaded machine: where a request is due the test waits
            // for it, elsewhere it only looks. A request sent off schedule then shows up late,
            // beside a due one, and breaks the count or the spacing.
            const bool due = sent.empty() || now - t0 - sent.back() >= c.spacing;
            const size_t got = server.drain(due ? 1000 : 0).size();
            EXPECT_LE(got, 1u);
            if (got != 0)
                sent.push_back(now - t0);
            if (client.getState() == CStunClient::stateTimedOut && outcome.calls == 0) {
                EXPECT_EQ(c.lastTick, now - t0);
            }
        }
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(0u, sent[0]) << "the first request goes out at the first tick";
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_EQ(c.spacing, sent[i] - sent[i - 1]);
        EXPECT_EQ(c.lastTick + 10, now - t0) << "reported at the tick after the time-out";
        EXPECT_EQ(1, outcome.calls);
        EXPECT_EQ(0, outcome.result);
    }
}

// The event driver reads its clock before it reaches the procedure, so a binding started again
// on a running driver can be handed a tick older than its start: that is no time-out.
TEST(StunClient, ATickOlderThanTheStartDoesNotEndTheBinding)
{
    UdpTestEndpoint server;
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient client;
    StunClientConfig config = makeConfig(own.fd(), server.port(), 3000, outcome);
    ASSERT_TRUE(client.setConfig(&config));
    const uint64_t t0 = 5000;
    ASSERT_TRUE(client.beginBinding(t0));
    EXPECT_TRUE(client.heartbeat(t0 - 1));
    EXPECT_EQ(CStunClient::stateBinding, client.getState());
    EXPECT_EQ(1u, server.drain().size()) << "the first request still goes out";
    EXPECT_TRUE(client.heartbeat(t0 + 3000));
    EXPECT_EQ(CStunClient::stateBinding, client.getState()) << "the limit is not over yet";
    EXPECT_TRUE(client.heartbeat(t0 + 3001));
    EXPECT_FALSE(client.heartbeat(t0 + 3011));
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(0, outcome.result);
}

// A stranger flooding the socket cannot hold a tick: each reads a bounded number of datagrams,
// so the time limit is still checked and the binding ends.
TEST(StunClient, AFloodOfDatagramsDoesNotHoldATick)
{
    UdpTestEndpoint server;
    UdpTestEndpoint stranger;
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient client;
    StunClientConfig config = makeConfig(own.fd(), server.port(), 1000, outcome);
    ASSERT_TRUE(client.setConfig(&config));
    const std::vector<uint8_t> junk(64, 0xAB);
    const int queued = CStunClient::kMaxDatagramsPerTick + 10;
    for (int i = 0; i < queued; ++i)
        stranger.sendTo(junk, own.port());
    ASSERT_TRUE(own.waitReadable(5000));
    ASSERT_TRUE(client.beginBinding(1000));
    EXPECT_TRUE(client.heartbeat(1000));
    // What the tick did not read is still queued, or only now arriving: either way it is left.
    int left = 0;
    UdpTestEndpoint::Datagram d;
    while (own.receive(d, 200))
        ++left;
    EXPECT_GE(left, queued - CStunClient::kMaxDatagramsPerTick) << "the tick left the rest queued";
    EXPECT_TRUE(client.heartbeat(2001));
    EXPECT_FALSE(client.heartbeat(2011));
    EXPECT_EQ(0, outcome.result);
}

TEST(StunClient, RefusesBadConfigurationAndOverlappingBindings)
{
    // Servers that are no address text must not reach a name server.
    const Testing::ScopedResolver textOnly(&Testing::resolveAddressTextOnly);
    UdpTestEndpoint server;
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient client;
    EXPECT_FALSE(client.sendBindingRequest()) << "never configured: no handler";

    StunClientConfig c = makeConfig(0, server.port(), 1000, outcome);
    EXPECT_FALSE(client.setConfig(&c)) << "descriptor 0";
    c = makeConfig(own.fd(), server.port(), 1000, outcome, false, false, "");
    EXPECT_FALSE(client.setConfig(&c)) << "a server that does not resolve";
    c = makeConfig(own.fd(), server.port(), 1000, outcome);
    std::memset(c.server, '1', sizeof(c.server)); // no terminating zero anywhere
    EXPECT_FALSE(client.setConfig(&c));
    EXPECT_EQ(CStunClient::stateIdle, client.getState());

    c = makeConfig(own.fd(), server.port(), 1000, outcome);
    ASSERT_TRUE(client.setConfig(&c));
    ASSERT_TRUE(client.beginBinding(Korvel::Infra::monotonicMilliseconds()));
    EXPECT_FALSE(client.setConfig(&c)) << "on binding";
    EXPECT_FALSE(client.sendBindingRequest()) << "on binding";
    // Let it run out so the destructor does not wait.
    uint64_t now = Korvel::Infra::monotonicMilliseconds();
    while (client.heartbeat(now))
        now += 100;
    EXPECT_EQ(1, outcome.calls);
}

TEST(StunClient, ComesFromItsFactoryAndKeepsReservedSlotsClosed)
{
    CStunClient::CFactory::instance();
    Korvel::Component::ClassID local{"Local"};
    auto client = Korvel::Component::createComponent<IStunClient>(local, Korvel::Component::localServerInfo);
    ASSERT_TRUE(static_cast<bool>(client));
    EXPECT_STREQ("StunClient", client->version().name);
    EXPECT_EQ(1, client->version().majorVersion);
    Korvel::Infra::setLastError(0);
    EXPECT_FALSE(client->reserved7());
    EXPECT_EQ(unsigned(Korvel::Component::errorReservedOperation), Korvel::Infra::getLastError());
}

// The real thing: a STUN server of the distribution, on loopback, answering a plain binding.
class CoturnServer
{
public:
    CoturnServer()
    {
        if (::access("/usr/bin/turnserver", X_OK) != 0)
            return;
        char dirTemplate[] = "/tmp/korvel-coturn-XXXXXX";
        if (::mkdtemp(dirTemplate) == nullptr)
            return;
        m_dir = dirTemplate;
        // The free port is only free when probed: another process may take it before the
        // server binds, so a server that never answers is stopped and started on a new one.
        for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
            stop();
            {
                UdpTestEndpoint probe;
                m_port = probe.port();
            }
            m_ready = start();
        }
    }
    ~CoturnServer()
    {
        stop();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    bool installed() const { return !m_dir.empty(); }
    bool ready() const { return m_ready; }
    uint16_t port() const { return m_port; }

private:
    bool start()
    {
        std::string port = std::to_string(m_port);
        std::string db = m_dir + "/turndb";
        std::string pid = m_dir + "/turnserver.pid";
        std::string log = m_dir + "/turnserver.log";
        std::vector<std::string> args = {"/usr/bin/turnserver",
                                         "-n",
                                         "--listening-ip=127.0.0.1",
                                         "--relay-ip=127.0.0.1",
                                         "--listening-port=" + port,
                                         "--stun-only",
                                         "--no-tls",
                                         "--no-dtls",
                                         "--no-tcp",
                                         "--no-cli",
                                         "--no-rfc5780",
                                         "--db=" + db,
                                         "--pidfile=" + pid,
                                         "--log-file=" + log,
                                         "--simple-log",
                                         "--no-stdout-log",
                                         "-m",
                                         "1"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // A test process that crashes never runs the destructor: the server must not outlive
            // it. Only calls that are safe between fork and exec follow.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        if (m_pid < 0) {
            m_pid = -1;
            return false;
        }
        return waitUntilAnswering();
    }

    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                gone = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                if (!gone)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        m_pid = -1;
    }

    bool waitUntilAnswering()
    {
        UdpTestEndpoint probe;
        const uint8_t tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        std::vector<uint8_t> request = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
        request.insert(request.end(), tid, tid + 12);
        for (int i = 0; i < 100; ++i) { // about 10 s at most
            probe.sendTo(request, m_port);
            UdpTestEndpoint::Datagram d;
            if (probe.receive(d, 100))
                return true;
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
        }
        return false;
    }

    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

TEST(StunClientInterop, LearnsItsLoopbackAddressFromARealServer)
{
    CoturnServer coturn;
    if (!coturn.installed())
        GTEST_SKIP() << "turnserver is not installed";
    ASSERT_TRUE(coturn.ready()) << "turnserver did not answer on 127.0.0.1:" << coturn.port();
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient client;
    StunClientConfig c = makeConfig(own.fd(), coturn.port(), 5000, outcome);
    ASSERT_TRUE(client.setConfig(&c));
    EXPECT_TRUE(client.sendBindingRequest());
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(1, outcome.result);
    EXPECT_STREQ("127.0.0.1", outcome.address.host);
    EXPECT_EQ(own.port(), outcome.address.port);
}

TEST(StunClient, AsyncBindingReportsOnceOnItsOwnThread)
{
    FakeStunServer server([](FakeStunServer& s, const UdpTestEndpoint::Datagram& d, const uint8_t tid[12]) {
        s.send(response(tid, kMapped1234), d.fromPort());
    });
    UdpTestEndpoint own;
    Outcome outcome;
    CStunClient::CFactory::instance();
    auto client = Korvel::Component::createComponent<IStunClient>(Korvel::Component::ClassID{"Local"},
                                                                  Korvel::Component::localServerInfo);
    ASSERT_TRUE(static_cast<bool>(client));
    StunClientConfig c = makeConfig(own.fd(), server.port(), 5000, outcome, true);
    ASSERT_TRUE(client->setConfig(&c));
    ASSERT_TRUE(client->sendBindingRequest());
    for (int i = 0; i < 1000 && outcome.callCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(1, outcome.callCount());
    std::lock_guard<std::mutex> guard(outcome.lock);
    EXPECT_EQ(1, outcome.result);
    EXPECT_STREQ("1.2.3.4", outcome.address.host);
    EXPECT_NE(std::this_thread::get_id(), outcome.thread) << "reported on the client's event-driver thread";
}

namespace {

void destroyClient(int, MappedAddress*, void* client)
{
    delete static_cast<CStunClient*>(client);
}

void runClientWhoseHandlerDestroysIt()
{
    UdpTestEndpoint own;
    UdpTestEndpoint silent;
    Outcome unused;
    CStunClient* client = new CStunClient();
    StunClientConfig c = makeConfig(own.fd(), silent.port(), 50, unused, true);
    c.handler = StunResultHandler(&destroyClient);
    c.userData = client;
    client->setConfig(&c);
    client->sendBindingRequest();
    for (int i = 0; i < 3000; ++i) // the report comes after about 60 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

// Without the check the destructor would wait on the driver's thread for the report it is part
// of, and the client would hang for ever.
TEST(StunClientDeathTest, AHandlerThatDestroysItsClientEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runClientWhoseHandlerDestroysIt(), "destroyed by its own result handler");
}
