#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/iceagent/IceAgent.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "relay/WireText.h"

namespace LinkTest {

// Every report an attempt made through its result handler.
struct Reports
{
    struct Report
    {
        int result;
        Korvel::Tou::LinkThroughInfo info;
        int linkType;
    };
    std::mutex lock;
    std::vector<Report> all;

    void onResult(int result, Korvel::Tou::LinkThroughInfo* info, int linkType)
    {
        std::lock_guard<std::mutex> guard(lock);
        all.push_back(Report{result, *info, linkType});
    }
    Korvel::Tou::LinkResultHandler handler()
    {
        return Korvel::Tou::LinkResultHandler(&Reports::onResult, this);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return all.size();
    }
    Report last()
    {
        std::lock_guard<std::mutex> guard(lock);
        return all.back();
    }
};

// Process-wide link limits for one test, put back afterwards; loopback tests
// also pin the local address list so no candidate names a real interface.
class LimitsScope
{
public:
    explicit LimitsScope(const Korvel::Tou::LinkThroughLimits& limits)
        : m_old(Korvel::Tou::getLinkThroughLimits())
    {
        Korvel::Tou::setLinkThroughLimits(limits);
        // The SDK's factories switch the method words on before any attempt runs.
        Korvel::Tou::setKvMethodMode(1);
        Korvel::NATTraver::Address::setLocalIPOverride({"127.0.0.1"});
    }
    ~LimitsScope()
    {
        Korvel::Tou::setLinkThroughLimits(m_old);
        Korvel::NATTraver::Address::clearLocalIPOverride();
    }

private:
    Korvel::Tou::LinkThroughLimits m_old;
};

// Runs an ICE check with config toward one peer that never answers, in
// memory under a clock the test moves (a step every 10 ms, the last at
// start + atMs), and tells the state of its one session then; -1 when the
// check would not start or did not run one session.
inline int checkStateAt(Korvel::NATTraver::IceAgentConfig config, uint64_t atMs)
{
    constexpr uint64_t kStart = 1000000;
    Korvel::NATTraver::CICEAgent agent;
    if (!agent.setConfig(&config)) {
        return -1;
    }
    agent.setConnInfoHandler(
        Korvel::NATTraver::ConnectionInfoHandler([](int, Korvel::NATTraver::ConnectionInfo*, void*) {}),
        nullptr);
    agent.setDatagramSink([](const char*, int length, const Korvel::NATTraver::Address&) { return length; });
    if (!agent.beginCheck(kStart)) {
        return -1;
    }
    for (uint64_t now = kStart + 10; now < kStart + atMs; now += 10) {
        agent.heartbeat(now);
    }
    agent.heartbeat(kStart + atMs);
    const std::vector<Korvel::NATTraver::CICEAgent::SessionView> sessions = agent.sessions();
    return sessions.size() == 1 ? sessions[0].state : -1;
}

// The check config hands over toward a silent peer runs for limitMs: still
// checking 1 ms before it and at it, timed out 1 ms after it.
inline void expectCheckRunsFor(const Korvel::NATTraver::IceAgentConfig& config, uint32_t limitMs)
{
    struct Point
    {
        int64_t offsetMs;
        int state;
    };
    for (const Point point : {Point{-1, Korvel::NATTraver::CICESession::stateSynSent},
                              Point{0, Korvel::NATTraver::CICESession::stateSynSent},
                              Point{1, Korvel::NATTraver::CICESession::stateTimedOut}}) {
        SCOPED_TRACE("at the limit " + std::to_string(point.offsetMs) + " ms");
        EXPECT_EQ(point.state, checkStateAt(config, uint64_t(int64_t(limitMs) + point.offsetMs)));
    }
}

// A UDP socket of the test on 127.0.0.1 that sees what an attempt sends.
class Endpoint
{
public:
    struct Datagram
    {
        std::string bytes;
        std::string ip;
        uint16_t port = 0;
    };

    Endpoint() { m_fd = Korvel::Testing::bindUdpSocket("127.0.0.1", 0, m_port); }
    ~Endpoint() { ::close(m_fd); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }
    bool receive(Datagram& out, int waitMs)
    {
        return Korvel::Testing::receiveDatagram(m_fd, out.bytes, out.ip, out.port, waitMs);
    }
    std::vector<Datagram> drain()
    {
        std::vector<Datagram> all;
        Datagram d;
        while (receive(d, 1)) {
            all.push_back(d);
        }
        return all;
    }
    void sendTo(const std::string& ip, uint16_t port, const std::string& bytes)
    {
        Korvel::Testing::sendDatagram(m_fd, ip, port, bytes);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// True when nothing holds 127.0.0.1:port any more (a socket of an attempt
// there makes the bind fail).
inline bool udpPortFree(uint16_t port)
{
    uint16_t bound = 0;
    const int fd = Korvel::Testing::bindUdpSocket("127.0.0.1", port, bound);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Sends text along a found path and waits for the far end to echo it;
// anything else arriving meanwhile (late signalling answers) is skipped.
inline bool echoesThrough(const Korvel::Tou::LinkThroughInfo& path, const std::string& text)
{
    Korvel::NATTraver::Address to(path.connection.remote.host,
                                  static_cast<uint16_t>(path.connection.remote.port));
    if (!path.socket ||
        path.socket->sendTo(text.data(), static_cast<int>(text.size()), to) != int(text.size())) {
        return false;
    }
    for (int i = 0; i < 20; ++i) {
        char buffer[2048];
        Korvel::NATTraver::Address from;
        const int n = path.socket->recvFrom(buffer, sizeof(buffer), from, 100);
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == text) {
            return true;
        }
    }
    return false;
}

// Steps until done() or limitMs of real time, one step every 10 ms.
template <class Step, class Done> bool stepUntil(Step step, Done done, int limitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        step();
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace LinkTest
