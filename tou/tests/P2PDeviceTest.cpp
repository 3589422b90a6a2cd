#include <gtest/gtest.h>

#include "DeviceTestSupport.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/p2psdk/MsgFilter.h"
#include "korvel/tou/p2psdk/Notify.h"
#include "korvel/tou/channel/ProxyServerConfig.h"
#include "p2psdk/P2PDeviceImpl.h"
#include "signalling/SignallingStandIn.h"

namespace Korvel::Tou {
namespace {

using DeviceTest::freeUdpPort;
using Testing::CSignallingStandIn;
using Testing::waitFor;
using SocketPtr = Memory::TSharedPtr<NATTraver::Socket>;

// The device's owner: what it heard, in order.
struct Owner : INotify
{
    std::mutex lock;
    std::vector<int> events;
    std::vector<P2PRequest> requests;
    std::atomic<bool> closed{false};

    void onEvent(int event) override
    {
        if (event == 0) {
            closed = true;
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    void onRequest(const P2PRequest& request) override
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
    }
    std::vector<int> eventList()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    size_t requestCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests.size();
    }
    P2PRequest lastRequest()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests.back();
    }
    std::vector<int> requestSeqs()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int> seqs;
        for (const P2PRequest& request : requests) {
            seqs.push_back(request.seq);
        }
        return seqs;
    }
};

SocketPtr loopbackSocket()
{
    SocketPtr socket(new NATTraver::Socket(true));
    NATTraver::Address any("127.0.0.1", 0);
    socket->bind(any);
    return socket;
}

std::string receiveText(const SocketPtr& socket, int waitMs, NATTraver::Address* from = nullptr)
{
    char buffer[9000];
    NATTraver::Address sender;
    const int n = socket->recvFrom(buffer, sizeof(buffer), sender, static_cast<uint32_t>(waitMs));
    if (from != nullptr) {
        *from = sender;
    }
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// How long a test waits for a datagram it expects.
constexpr int kAnswerWaitMs = 20000;

// True when nobody holds the UDP port on any address: a socket without
// address reuse can bind it.
bool udpPortFree(uint16_t port)
{
    NATTraver::Socket probe(true);
    NATTraver::Address any("0.0.0.0", port);
    return probe.bind(any) == 0;
}

// A device driven by the test: its clock is the test's, its timer is only
// recorded, and onTimer runs when the test says so.
struct DeviceRig
{
    explicit DeviceRig(uint16_t lanPort = 0, const char* id = "D1")
    {
        options = Memory::TSharedPtr<CProxyServerConfig>(new CProxyServerConfig());
        options->setConfig(CProxyServerConfig::optionLocal, lanPort != 0 ? 1 : 0);
        setP2PDeviceLanPort(lanPort);
        device = static_cast<CP2PDeviceImpl*>(createP2PDevice(id, &owner, options));
        device->setQueryLimit(kAnswerWaitMs);
        device->setTestClock([this] { return nowMs.load(); },
                             [this](int seconds) {
                                 std::lock_guard<std::mutex> guard(armLock);
                                 armed.push_back(seconds);
                             });
        config.serverAddress = "127.0.0.1";
        config.serverPort = signalling.port();
        config.passwordKey = "key";
    }
    ~DeviceRig()
    {
        device->close();
        setP2PDeviceLanPort(kLanBroadcastPort);
    }
    int lastArmed()
    {
        std::lock_guard<std::mutex> guard(armLock);
        return armed.empty() ? -1 : armed.back();
    }
    // Starts and runs the first tick: registration.
    void startAndTick()
    {
        ASSERT_TRUE(device->start(config));
        device->onTimer();
    }
    // The transport answers every heartbeat with the server's 200 before its
    // send returns, as a fast server and a sending thread taken off its core
    // right after the send do. Nothing goes on the wire.
    void answerInsideTheSend()
    {
        device->setTestSend([this](const char* data, int length, const NATTraver::Address& to) {
            if (std::string(data, static_cast<size_t>(length)).rfind("GET /heartbeat/device/", 0) == 0) {
                ++heartbeatsAnsweredInside;
                const std::string ok = "HTTP/1.1 200 OK\r\nCSeq: 0\r\n\r\n";
                device->onServerDatagram(ok.c_str(), static_cast<int>(ok.size()), to);
            }
            return length;
        });
    }
    size_t heartbeats()
    {
        return signalling.requests("/heartbeat/device/").size() + heartbeatsAnsweredInside.load();
    }
    NATTraver::Address mainAddress()
    {
        NATTraver::Address own;
        device->mainSocket()->getSockName(own);
        return own;
    }

    CSignallingStandIn signalling;
    Owner owner;
    Memory::TSharedPtr<CProxyServerConfig> options;
    CP2PDeviceImpl* device = nullptr;
    P2PConfig config;
    std::atomic<uint64_t> nowMs{1000000};
    std::mutex armLock;
    std::vector<int> armed;
    std::atomic<size_t> heartbeatsAnsweredInside{0};
};

// What the P2P server and the signalling server answer decides how far the
// device gets, which events its owner hears and when it tries again.
TEST(P2PDevice, RegistrationTable)
{
    struct Row
    {
        const char* name;
        const char* onlinePath;
        int onlineStatus; // 0: the stand-in's usual answer
        std::string dsBody;
        int setupStatus; // 0: the usual 200
        bool online;
        std::vector<int> events;
    };
    const std::vector<Row> rows = {
        {"empty DS host means the P2P server itself", "", 0, "", 0, true, {1}},
        {"dotted DS host", "/online/p2psrv/D1", 200, "<body><DS>127.0.0.1:%PORT%</DS></body>", 0, true, {1}},
        {"DS without a colon", "/online/p2psrv/D1", 200, "<body><DS>nocolon</DS></body>", 0, false, {}},
        {"P2P server says 401", "/online/p2psrv/D1", 401, "", 0, false, {3}},
        {"P2P server says 403", "/online/p2psrv/D1", 403, "", 0, false, {4}},
        {"setup refused with 403", "", 0, "", 403, false, {4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceRig rig;
        std::string body = row.dsBody;
        const size_t mark = body.find("%PORT%");
        if (mark != std::string::npos) {
            body.replace(mark, 6, std::to_string(rig.signalling.port()));
        }
        if (row.onlineStatus != 0) {
            rig.signalling.setAnswer(row.onlinePath, row.onlineStatus,
                                     row.onlineStatus == 200 ? "OK" : "Refused", body);
        }
        if (row.setupStatus != 0) {
            rig.signalling.setAnswer("/setup/device/D1", row.setupStatus, "Forbidden");
        }
        rig.startAndTick();
        EXPECT_EQ(row.online, rig.device->isOnline());
        EXPECT_EQ(row.events, rig.owner.eventList());
        if (row.online) {
            // A slow answer makes the query send its request again.
            const auto setups = rig.signalling.requestDatagrams("/setup/device/D1");
            ASSERT_FALSE(setups.empty());
            for (const auto& setup : setups) {
                EXPECT_EQ(rig.mainAddress().getPort(), setup.port) << "registered from the main socket";
            }
            EXPECT_EQ(1, rig.lastArmed()) << "the first heartbeat waits one second for its answer";
        } else {
            EXPECT_EQ(CP2PDeviceImpl::stateGetServer, rig.device->getState());
            EXPECT_EQ(10, rig.lastArmed());
        }
        const bool setupSent = !rig.signalling.requests("/setup/device/D1").empty();
        EXPECT_EQ(row.online || row.setupStatus != 0, setupSent);
    }
}

TEST(P2PDevice, StartWhileRunningIsRefusedAndStopAlwaysReportsOffline)
{
    DeviceRig rig;
    ASSERT_TRUE(rig.device->stop());
    rig.device->onTimer();
    EXPECT_EQ((std::vector<int>{2}), rig.owner.eventList()) << "a stop while idle still reports offline";
    rig.startAndTick();
    ASSERT_TRUE(rig.device->isOnline());
    EXPECT_FALSE(rig.device->start(rig.config));
    EXPECT_TRUE(rig.device->isOnline());
}

// The heartbeat text, with and without device information.
TEST(P2PDevice, HeartbeatCarriesTheInformationAsJson)
{
    DeviceRig rig;
    rig.startAndTick();
    ASSERT_TRUE(waitFor([&] { return rig.heartbeats() == 1; }));
    EXPECT_EQ("GET /heartbeat/device/D1 HTTP/1.1\r\n\r\n",
              rig.signalling.requestDatagrams("/heartbeat/device/")[0].bytes);
    ASSERT_TRUE(rig.device->setDeviceInfo("{\"a\":1}"));
    ASSERT_TRUE(waitFor([&] { return rig.device->heartbeatAnswered(); }));
    rig.nowMs += 1000;
    rig.device->onTimer();
    rig.nowMs += 20000;
    rig.device->onTimer();
    ASSERT_TRUE(waitFor([&] { return rig.heartbeats() == 2; }));
    EXPECT_EQ(
        "GET /heartbeat/device/D1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
        "{\"a\":1}",
        rig.signalling.requestDatagrams("/heartbeat/device/")[1].bytes);
}

// Information is refused when the heartbeat carrying it would not fit one
// datagram, instead of being accepted and wiped at the next heartbeat.
TEST(P2PDevice, InformationThatWouldNotFitTheHeartbeatIsRefusedWhenSet)
{
    DeviceRig rig;
    EXPECT_FALSE(rig.device->setDeviceInfo(nullptr));
    EXPECT_FALSE(rig.device->setDeviceInfo(std::string(8192, 'x').c_str()));
    EXPECT_FALSE(rig.device->setDeviceInfo(std::string(8150, 'x').c_str()));
    EXPECT_TRUE(rig.device->setDeviceInfo(std::string(8000, 'x').c_str()));
}

std::string serverRequest(int cseq, const std::string& operation, const std::string& body = "")
{
    std::string text =
        "KVPOST /device/D1/" + operation + " HTTP/1.1\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!body.empty()) {
        text += "Content-Type: \r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// Who answers the heartbeats of a run.
enum class Answers
{
    server,        // the stand-in, over loopback
    insideTheSend, // the transport, before the send returns
    none,          // the stand-in answers the first, then falls silent
};

// The stand-in's answers to the device, of one status.
size_t answersSent(DeviceRig& rig, int status)
{
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    size_t n = 0;
    for (const auto& d : rig.signalling.datagrams()) {
        n += !d.incoming && d.bytes.rfind(head, 0) == 0;
    }
    return n;
}

// The device reads the main socket in order: once a request the stand-in
// forwards now has reached the owner, all the stand-in sent before was read.
void waitUntilDeviceRead(DeviceRig& rig)
{
    static int seq = 70000;
    const size_t before = rig.owner.requestCount();
    rig.signalling.sendRaw("127.0.0.1", rig.mainAddress().getPort(), serverRequest(++seq, "p2p-channel"));
    ASSERT_TRUE(waitFor([&] { return rig.owner.requestCount() > before; }));
}

// Ticks the device at the times its timer names and collects the seconds
// (from going online) of every heartbeat sent until limitSeconds or the first
// offline event. With refusedUntil the stand-in answers the heartbeats sent
// after the first, up to that second, with 401 (and the device has read each
// 401 before its next tick).
void heartbeatTimes(DeviceRig& rig, Answers answers, int limitSeconds, std::vector<int>& sends,
                    int& offlineAt, int refusedUntil = 0)
{
    if (answers == Answers::insideTheSend) {
        rig.answerInsideTheSend();
    }
    // An answer handed over inside the send is there when the tick returns;
    // one from the server comes in its own time.
    const auto answered = [&] {
        return answers == Answers::insideTheSend ? rig.device->heartbeatAnswered()
                                                 : waitFor([&] { return rig.device->heartbeatAnswered(); });
    };
    ASSERT_NO_FATAL_FAILURE(rig.startAndTick());
    ASSERT_TRUE(rig.device->isOnline());
    // Going online sends the first heartbeat; it is answered, the server falls
    // silent afterwards when asked to.
    ASSERT_TRUE(waitFor([&] { return rig.heartbeats() == 1; }));
    ASSERT_TRUE(answered());
    if (answers == Answers::none) {
        rig.signalling.setDropAll(true);
    }
    const std::string heartbeatPath = "/heartbeat/device/D1";
    if (refusedUntil > 0) {
        rig.signalling.setAnswer(heartbeatPath, 401, "Unauthorized");
    }
    sends = {0};
    int t = 0;
    for (;;) {
        const int step = rig.lastArmed();
        if (t + step > limitSeconds) {
            break;
        }
        t += step;
        const bool refused = t <= refusedUntil;
        if (!refused) {
            rig.signalling.clearAnswers();
        }
        rig.nowMs += static_cast<uint64_t>(step) * 1000;
        rig.device->onTimer();
        if (rig.owner.eventList().size() > 1) {
            offlineAt = t;
            break;
        }
        // A tick that sends waits one second for the answer; the server must
        // have the heartbeat, and when it answers, the device its answer.
        if (rig.lastArmed() == CP2PDeviceImpl::kHeartbeatWaitSeconds) {
            sends.push_back(t);
            ASSERT_TRUE(waitFor([&] { return rig.heartbeats() == sends.size(); })) << "at " << t;
            if (refused) {
                const size_t refusals = sends.size() - 1;
                ASSERT_TRUE(waitFor([&] { return answersSent(rig, 401) == refusals; })) << "at " << t;
                ASSERT_NO_FATAL_FAILURE(waitUntilDeviceRead(rig)) << "at " << t;
            } else if (answers != Answers::none) {
                ASSERT_TRUE(answered()) << "at " << t;
            }
        }
    }
    EXPECT_EQ(sends.size(), rig.heartbeats());
}

// Answered heartbeats go out every 21 s, whoever answers. The server's 200
// may be read on the device's UDP thread before the heartbeat's send returns:
// that answer stands too, and the heartbeat is not sent again a second later.
TEST(P2PDevice, AnsweredHeartbeatsGoOutEveryTwentyOneSeconds)
{
    for (const Answers answers : {Answers::server, Answers::insideTheSend}) {
        SCOPED_TRACE(answers == Answers::server ? "the server answers" : "answered inside the send");
        DeviceRig rig;
        std::vector<int> sends;
        int offlineAt = -1;
        ASSERT_NO_FATAL_FAILURE(heartbeatTimes(rig, answers, 70, sends, offlineAt));
        EXPECT_EQ((std::vector<int>{0, 21, 42, 63}), sends);
        EXPECT_EQ(-1, offlineAt);
        EXPECT_EQ((std::vector<int>{1}), rig.owner.eventList());
    }
}

// After the answer at 0 the server falls silent: the next round's send and
// its two repeats a second apart, a 20 s pause, and offline at the first
// tick 75 s or more after that answer.
TEST(P2PDevice, UnansweredHeartbeatsRetryThenTheDeviceGoesOffline)
{
    DeviceRig rig;
    std::vector<int> sends;
    int offlineAt = -1;
    ASSERT_NO_FATAL_FAILURE(heartbeatTimes(rig, Answers::none, 200, sends, offlineAt));
    EXPECT_EQ((std::vector<int>{0, 21, 22, 23, 44, 45, 46, 67, 68, 69}), sends);
    EXPECT_EQ(90, offlineAt);
    EXPECT_EQ((std::vector<int>{1, 2}), rig.owner.eventList());
    EXPECT_EQ(CP2PDeviceImpl::stateGetServer, rig.device->getState());
    EXPECT_EQ(0, rig.lastArmed()) << "registration starts again at once";
}

// A heartbeat answered with 401 is not an answer: the device stays
// registered and goes on as after a heartbeat nobody answered (sent again a
// second later, up to three sends, then the 20 s pause). It neither registers
// again nor counts the 401 as the server's word: refused for good, it goes
// offline when a silent server would; refused for one round, the round after
// is answered and the 21 s rhythm goes on.
TEST(P2PDevice, HeartbeatRefusedWith401KeepsTheRegistrationAndTheRhythm)
{
    struct Row
    {
        const char* name;
        int refusedUntil;
        int limitSeconds;
        std::vector<int> sends;
        int offlineAt;
        std::vector<int> events;
    };
    const Row rows[] = {
        {"one round refused", 24, 70, {0, 21, 22, 23, 44, 65}, -1, {1}},
        {"every heartbeat refused", 200, 200, {0, 21, 22, 23, 44, 45, 46, 67, 68, 69}, 90, {1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceRig rig;
        std::vector<int> sends;
        int offlineAt = -1;
        ASSERT_NO_FATAL_FAILURE(
            heartbeatTimes(rig, Answers::server, row.limitSeconds, sends, offlineAt, row.refusedUntil));
        EXPECT_EQ(row.sends, sends);
        EXPECT_EQ(row.offlineAt, offlineAt);
        EXPECT_EQ(row.events, rig.owner.eventList());
        EXPECT_EQ(row.offlineAt < 0, rig.device->isOnline());
        EXPECT_EQ(1u, rig.signalling.requests("/online/p2psrv/").size()) << "no new registration";
        EXPECT_EQ(1u, rig.signalling.requests("/setup/device/").size()) << "no new registration";
        EXPECT_GE(answersSent(rig, 401), 3u);
    }
}

// A forwarded request reaches the owner once; its answer goes to the server
// and is sent again, from the cache, when the request repeats; the filter
// forgets both after 20 s.
TEST(P2PDevice, RequestPathAnswersARepeatFromTheCache)
{
    DeviceRig rig;
    rig.startAndTick();
    ASSERT_TRUE(rig.device->isOnline());
    const NATTraver::Address device = rig.mainAddress();
    const std::string request =
        serverRequest(-77, "p2p-channel", "<body><PubAddr>127.0.0.1:9</PubAddr></body>");
    rig.signalling.sendRaw("127.0.0.1", device.getPort(), request);
    ASSERT_TRUE(waitFor([&] { return rig.owner.requestCount() == 1; }));
    const P2PRequest seen = rig.owner.lastRequest();
    EXPECT_EQ(-77, seen.seq);
    EXPECT_EQ("p2p-channel", seen.path);
    EXPECT_EQ("D1", seen.deviceId);
    EXPECT_EQ("127.0.0.1:9", seen.body.at("PubAddr"));

    // Repeated before the owner answered: dropped. The device reads its
    // datagrams in order, so once the next request reached the owner the
    // repeat was dealt with.
    rig.signalling.sendRaw("127.0.0.1", device.getPort(), request);
    rig.signalling.sendRaw("127.0.0.1", device.getPort(), serverRequest(-78, "p2p-channel"));
    ASSERT_TRUE(waitFor([&] { return rig.owner.requestCount() >= 2; }));
    EXPECT_EQ((std::vector<int>{-77, -78}), rig.owner.requestSeqs());

    P2PResponse answer;
    answer.seq = -77;
    answer.status = 200;
    answer.reason = "Server Nat Info!";
    ASSERT_TRUE(rig.device->sendResponse(answer, SocketPtr(), nullptr));
    auto answers = [&] {
        size_t n = 0;
        for (const auto& d : rig.signalling.datagrams()) {
            n += d.incoming && d.bytes.rfind("HTTP/1.1 200 Server Nat Info!\r\n", 0) == 0 &&
                 CSignallingStandIn::headerValue(d.bytes, "CSeq") == "-77";
        }
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return answers() == 1; }));

    rig.signalling.sendRaw("127.0.0.1", device.getPort(), request);
    ASSERT_TRUE(waitFor([&] { return answers() == 2; })) << "the cached answer is sent again";
    EXPECT_EQ(2u, rig.owner.requestCount());

    // The same bytes from anyone but the server are dropped: by the time the
    // server's repeat that follows them is answered, the stranger would
    // already hold its answer.
    SocketPtr stranger = loopbackSocket();
    stranger->sendTo(request.data(), static_cast<int>(request.size()),
                     NATTraver::Address("127.0.0.1", device.getPort()));
    rig.signalling.sendRaw("127.0.0.1", device.getPort(), request);
    ASSERT_TRUE(waitFor([&] { return answers() == 3; }));
    EXPECT_EQ("", receiveText(stranger, 0));

    rig.nowMs += 20000;
    rig.signalling.sendRaw("127.0.0.1", device.getPort(), request);
    ASSERT_TRUE(waitFor([&] { return rig.owner.requestCount() == 3; })) << "forgotten after 20 s";
}

// While registering or stopped the device has no heartbeat out and no owner
// to hand a request to: what comes from the server's own address then (an
// answer, a forwarded request, the repeat of a request answered while online)
// changes nothing, gets no reply and reaches no owner.
TEST(P2PDevice, NothingFromTheServerIsTakenWhileNotOnline)
{
    struct Phase
    {
        const char* name;
        int state;
    };
    const Phase phases[] = {
        {"stopped", CP2PDeviceImpl::stateIdle},
        {"waiting to register again", CP2PDeviceImpl::stateGetServer},
        {"registering", CP2PDeviceImpl::stateRegistering},
    };
    struct Message
    {
        const char* name;
        std::string bytes;
    };
    const Message messages[] = {
        {"a heartbeat's 200", "HTTP/1.1 200 OK\r\nCSeq: 0\r\n\r\n"},
        {"an answer that restarts registration", "HTTP/1.1 500 Internal Server Error\r\nCSeq: 0\r\n\r\n"},
        {"a forwarded request",
         serverRequest(-78, "p2p-channel", "<body><PubAddr>127.0.0.1:9</PubAddr></body>")},
        {"the repeat of a request answered online", serverRequest(-77, "p2p-channel")},
    };
    for (const Phase& phase : phases) {
        for (const Message& message : messages) {
            SCOPED_TRACE(std::string(phase.name) + ", " + message.name);
            std::atomic<int> sends{0}; // outlives the device that counts into it
            DeviceRig rig;
            rig.device->setTestSend([&sends](const char*, int length, const NATTraver::Address&) {
                ++sends;
                return length;
            });
            // The registration that sits in its setup query ends once the test is done.
            struct Registration
            {
                DeviceRig& rig;
                std::thread tick;
                ~Registration()
                {
                    rig.signalling.clearAnswers();
                    if (tick.joinable()) {
                        tick.join();
                    }
                }
            } registration{rig, {}};

            // Online, the device answered -77 through the server: the answer is cached.
            rig.startAndTick();
            ASSERT_TRUE(rig.device->isOnline());
            P2PResponse answer;
            answer.seq = -77;
            answer.status = 200;
            answer.reason = "OK";
            ASSERT_TRUE(rig.device->sendResponse(answer, SocketPtr(), nullptr));
            ASSERT_TRUE(rig.device->stop());
            rig.device->onTimer();
            if (phase.state == CP2PDeviceImpl::stateGetServer) {
                rig.signalling.setAnswer("/setup/device/D1", 403, "Forbidden");
                rig.startAndTick();
            } else if (phase.state == CP2PDeviceImpl::stateRegistering) {
                rig.signalling.setAnswer("/setup/device/D1", 0, "");
                ASSERT_TRUE(rig.device->start(rig.config));
                registration.tick = std::thread([&rig] { rig.device->onTimer(); });
                // The first setup was the one that took the device online.
                ASSERT_TRUE(waitFor([&] { return rig.signalling.requests("/setup/device/D1").size() > 1; }));
            }
            ASSERT_EQ(phase.state, rig.device->getState());

            const std::vector<int> events = rig.owner.eventList();
            const size_t requests = rig.owner.requestCount();
            const int sent = sends;
            const size_t armed = [&] {
                std::lock_guard<std::mutex> guard(rig.armLock);
                return rig.armed.size();
            }();
            const bool answered = rig.device->heartbeatAnswered();
            const int64_t lastAnswer = rig.device->lastAnswerSeconds();
            // A 200 taken now would move the time of the server's last word.
            rig.nowMs += 5000;
            rig.device->onServerDatagram(message.bytes.c_str(), static_cast<int>(message.bytes.size()),
                                         NATTraver::Address("127.0.0.1", rig.signalling.port()));

            EXPECT_EQ(phase.state, rig.device->getState());
            EXPECT_EQ(events, rig.owner.eventList());
            EXPECT_EQ(requests, rig.owner.requestCount()) << "no request reaches the owner";
            EXPECT_EQ(sent, sends.load()) << "nothing is sent";
            {
                std::lock_guard<std::mutex> guard(rig.armLock);
                EXPECT_EQ(armed, rig.armed.size()) << "the timer is left as it was";
            }
            EXPECT_EQ(answered, rig.device->heartbeatAnswered());
            EXPECT_EQ(lastAnswer, rig.device->lastAnswerSeconds());
        }
    }
}

// An answer sent on a link's socket is resent on that very socket, which the
// cache keeps open; LAN answers (sequence 0) are never cached.
TEST(P2PDevice, CachedAnswersKeepTheirSocketAndSequenceZeroIsNotCached)
{
    DeviceRig rig;
    rig.startAndTick();
    const NATTraver::Address device = rig.mainAddress();
    SocketPtr peer = loopbackSocket();
    NATTraver::Address peerAddress;
    peer->getSockName(peerAddress);
    peerAddress = NATTraver::Address("127.0.0.1", peerAddress.getPort());
    SocketPtr link = loopbackSocket();
    NATTraver::Address linkAddress;
    link->getSockName(linkAddress);

    P2PResponse relayAnswer;
    relayAnswer.seq = 4242;
    relayAnswer.status = 200;
    relayAnswer.reason = "Server Nat Info!";
    ASSERT_TRUE(rig.device->sendResponse(relayAnswer, link, &peerAddress));
    NATTraver::Address from;
    EXPECT_EQ(0u, receiveText(peer, kAnswerWaitMs, &from).find("HTTP/1.1 200 Server Nat Info!"));
    EXPECT_EQ(linkAddress.getPort(), from.getPort());
    link.reset(); // the link is gone; the cache still holds its socket

    rig.signalling.sendRaw("127.0.0.1", device.getPort(), serverRequest(4242, "relay-channel"));
    EXPECT_EQ(0u, receiveText(peer, kAnswerWaitMs, &from).find("HTTP/1.1 200 Server Nat Info!"));
    EXPECT_EQ(linkAddress.getPort(), from.getPort()) << "resent on the link's own socket";

    P2PResponse lanAnswer;
    lanAnswer.seq = 0;
    lanAnswer.status = 200;
    lanAnswer.reason = "OK";
    ASSERT_TRUE(rig.device->sendResponse(lanAnswer, loopbackSocket(), &peerAddress));
    rig.signalling.sendRaw("127.0.0.1", device.getPort(), serverRequest(0, "p2p-channel"));
    ASSERT_TRUE(waitFor([&] { return rig.owner.requestCount() == 1; }))
        << "a request with CSeq 0 reaches the owner";
}

// LAN requests: information for exactly this id, and local-channel requests
// handed on with the sender's address; the listener follows option Local.
TEST(P2PDevice, LanTable)
{
    const uint16_t lanPort = freeUdpPort();
    DeviceRig rig(lanPort);
    rig.startAndTick();
    SocketPtr client = loopbackSocket();
    const NATTraver::Address lan("127.0.0.1", lanPort);
    auto ask = [&](const std::string& text) {
        client->sendTo(text.data(), static_cast<int>(text.size()), lan);
        return receiveText(client, kAnswerWaitMs);
    };
    // The listener answers in the order it reads: once the client has the
    // answer to an information request sent after text, from a socket of its
    // own, an answer to text would already be waiting on the sender's socket.
    const std::string info = "KVGET /info/device/D1 HTTP/1.1\r\n\r\n";
    auto unansweredBeforeInfo = [&](const std::string& text, const SocketPtr& sender) {
        sender->sendTo(text.data(), static_cast<int>(text.size()), lan);
        EXPECT_EQ(0u, ask(info).find("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ("", receiveText(sender, 0)) << "nothing came back";
    };
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n\r\n", ask(info));
    ASSERT_TRUE(rig.device->setDeviceInfo("{\"name\":\"cam\"}"));
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"name\":\"cam\"}",
        ask(info));
    for (const char* other : {"KVGET /info/device/D12 HTTP/1.1\r\n\r\n",
                              "KVGET /info/device/D HTTP/1.1\r\n\r\n", "KVGET /info HTTP/1.1"}) {
        SCOPED_TRACE(other);
        unansweredBeforeInfo(other, loopbackSocket());
    }

    // The owner's link answers a local-channel request, not the listener.
    const std::string localChannel = "KVGET /device/D1/local-channel HTTP/1.1\r\nCSeq: 5\r\n\r\n";
    const SocketPtr player = loopbackSocket();
    unansweredBeforeInfo(localChannel, player);
    ASSERT_EQ(1u, rig.owner.requestCount());
    const P2PRequest request = rig.owner.lastRequest();
    NATTraver::Address own;
    player->getSockName(own);
    EXPECT_EQ(0, request.seq);
    EXPECT_EQ("local-channel", request.path);
    EXPECT_EQ("127.0.0.1", request.body.at("ClientIP"));
    EXPECT_EQ(std::to_string(own.getPort()), request.body.at("ClientPort"));

    // Off: the listener lets its port go. On again: it binds it and answers.
    ASSERT_FALSE(udpPortFree(lanPort));
    rig.options->setConfig(CProxyServerConfig::optionLocal, 0);
    EXPECT_TRUE(waitFor([&] { return udpPortFree(lanPort); })) << "the listener closes";
    rig.options->setConfig(CProxyServerConfig::optionLocal, 1);
    ASSERT_TRUE(waitFor([&] { return !udpPortFree(lanPort); })) << "and is bound again";
    EXPECT_EQ(0u, ask(info).find("HTTP/1.1 200 OK\r\n"));
}

// Entries live 20000 ms: known 1 ms before, gone at the first lookup after.
TEST(MsgFilter, EntriesAreForgottenAtTheirLifetime)
{
    int64_t now = 500;
    CMsgFilter filter([&] { return now; });
    filter.insertRequest(-9);
    filter.insertResponse(-9, "answer", SocketPtr(), nullptr);
    filter.insertResponse(0, "lan answer", SocketPtr(), nullptr);
    now = 500 + 19999;
    MsgCacheEntry entry;
    EXPECT_TRUE(filter.existsRequest(-9));
    ASSERT_NE(nullptr, filter.findResponse(-9, entry));
    EXPECT_EQ("answer", entry.text);
    EXPECT_EQ(nullptr, filter.findResponse(0, entry)) << "sequence 0 is never cached";
    now = 500 + 20000;
    EXPECT_FALSE(filter.existsRequest(-9));
    EXPECT_EQ(nullptr, filter.findResponse(-9, entry));
}

} // namespace
} // namespace Korvel::Tou
