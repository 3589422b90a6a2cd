#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "LogLines.h"
#include "korvel/nattraver/Address.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"
#include "korvel/tou/linkthrough/P2PLinkThrough.h"

namespace Korvel::Tou {
namespace {

using NATTraver::IceAgentConfig;
using NATTraver::StunClientConfig;

// Reaches the records the base keeps, to see what it hands the ICE agent.
class CLinkProbe : public CP2PLinkThrough
{
public:
    CLinkProbe(int mode, bool portGuess, const char* deviceId = "dev-1")
        : CP2PLinkThrough(Memory::TSharedPtr<CProxyP2PClient>(), mode, deviceId, LinkResultHandler(), 0, 0,
                          portGuess, 5000)
    {
    }
    const IceAgentConfig& peerConfig() const { return m_peerConfig; }
    NATTraver::ConnectionInfo connection()
    {
        Infra::CMutexGuard guard(m_mutex);
        return m_connection;
    }
    uint16_t boundPort()
    {
        std::string ip;
        uint16_t port = 0;
        ownAddress(ip, port);
        return port;
    }
};

StunClientConfig stunConfig(uint16_t port)
{
    StunClientConfig c{};
    std::strcpy(c.server, "127.0.0.1");
    c.port = port;
    c.timeoutMs = 10000;
    return c;
}

bool waitForState(CP2PLinkThrough& link, int state, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (link.getState() == state) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return link.getState() == state;
}

void addCandidate(IceAgentConfig& c, const char* host, int port)
{
    std::strcpy(c.entries[c.count].host, host);
    c.entries[c.count].port = port;
    ++c.count;
}

TEST(LinkThroughBase, SocketOnlyModeTakesTheBoundPortAsItsOneCandidateOnceConfigured)
{
    CLinkProbe link(CP2PLinkThrough::modeSocketOnly, false);
    EXPECT_FALSE(link.startStun(false)) << "nothing may start without a STUN configuration";
    EXPECT_EQ(kDirectInit, link.getState());

    ASSERT_TRUE(link.setStunConfig(stunConfig(3478)));
    EXPECT_TRUE(link.isStunConfigSet());
    EXPECT_FALSE(link.hasPeerCandidate());
    ASSERT_TRUE(link.startStun(false));
    EXPECT_EQ(kDirectStunSucess, link.getState());

    IceAgentConfig local{};
    ASSERT_TRUE(link.getCandidateAddr(local));
    ASSERT_EQ(1, local.count);
    EXPECT_STREQ("0.0.0.0", local.entries[0].host);
    EXPECT_NE(0, link.boundPort());
    EXPECT_EQ(link.boundPort(), local.entries[0].port);
    EXPECT_FALSE(link.startIce(false)) << "no peer candidates yet";
}

TEST(LinkThroughBase, StateWordKeepsItsFlagsWhenTheStateChanges)
{
    CLinkProbe link(CP2PLinkThrough::modeSocketOnly, false);
    link.setStunConfig(stunConfig(3478));
    IceAgentConfig peer{};
    link.setPeerCandidateAddr(peer);
    link.setState(kDirectWaitIce);
    EXPECT_EQ(kDirectWaitIce, link.getState());
    EXPECT_TRUE(link.isStunConfigSet());
    EXPECT_TRUE(link.hasPeerCandidate());
    // A configuration given again starts over but keeps the peer's candidates.
    link.setStunConfig(stunConfig(3478));
    EXPECT_EQ(kDirectInit, link.getState());
    EXPECT_TRUE(link.hasPeerCandidate());
}

// A STUN server of one answer: the request's transaction id and a plain mapped address.
class CStunResponder
{
public:
    // Answers each request after delayMs.
    explicit CStunResponder(int delayMs) : m_delayMs(delayMs)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~CStunResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    int requests() const { return m_requests; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            uint8_t in[1500];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = ::recvfrom(m_fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20) {
                continue;
            }
            ++m_requests;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
            uint8_t out[32] = {0x01, 0x01, 0x00, 0x0C};
            std::memcpy(out + 4, in + 4, 16);
            const uint8_t attr[12] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x40, 203, 0, 113, 7};
            std::memcpy(out + 20, attr, sizeof(attr));
            ::sendto(m_fd, out, 32, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int m_delayMs;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

TEST(LinkThroughBase, StunModeOffersTheSocketAndTheMappedAddress)
{
    CStunResponder server(0);
    CLinkProbe link(CP2PLinkThrough::modeStun, false);
    link.setStunConfig(stunConfig(server.port()));
    ASSERT_TRUE(link.startStun(false));
    ASSERT_TRUE(waitForState(link, kDirectStunSucess, 5000));
    IceAgentConfig local{};
    ASSERT_TRUE(link.getCandidateAddr(local));
    ASSERT_EQ(2, local.count);
    EXPECT_EQ(link.boundPort(), local.entries[0].port);
    EXPECT_STREQ("203.0.113.7", local.entries[1].host);
    EXPECT_EQ(40000, local.entries[1].port);
}

TEST(LinkThroughBase, CandidatesAreRefusedWhileStunRuns)
{
    CStunResponder server(300);
    LogLines logs(NATTraver::logLevelError);
    CLinkProbe link(CP2PLinkThrough::modeStun, false);
    link.setStunConfig(stunConfig(server.port()));
    ASSERT_TRUE(link.startStun(false));
    EXPECT_EQ(kDirectStunStart, link.getState());
    IceAgentConfig local{};
    EXPECT_FALSE(link.getCandidateAddr(local));
    EXPECT_NE(std::string::npos, logs.text().find("get nat info error, check stun server!\n"));
    EXPECT_TRUE(waitForState(link, kDirectStunSucess, 5000));
    EXPECT_TRUE(link.getCandidateAddr(local));
}

TEST(LinkThroughBase, PortGuessingWidensOnlyTheLastPeerEntry)
{
    for (bool guess : {false, true}) {
        SCOPED_TRACE(guess ? "guessing" : "not guessing");
        CLinkProbe link(CP2PLinkThrough::modeSocketOnly, guess);
        IceAgentConfig peer{};
        addCandidate(peer, "127.0.0.1", 1000);
        addCandidate(peer, "127.0.0.1", 2000);
        addCandidate(peer, "127.0.0.1", 65530);
        link.setPeerCandidateAddr(peer);
        ASSERT_TRUE(link.startIce(false));
        const IceAgentConfig& c = link.peerConfig();
        EXPECT_EQ(1000, c.entries[0].portHigh);
        EXPECT_EQ(2000, c.entries[1].portLow);
        EXPECT_EQ(2000, c.entries[1].portHigh);
        EXPECT_EQ(65530, c.entries[2].portLow);
        // The range never runs past the last port.
        EXPECT_EQ(guess ? 65535 : 65530, c.entries[2].portHigh);
        EXPECT_EQ(int(getLinkThroughLimits().directIceMs), int(c.timeoutMs));
        EXPECT_EQ(link.getSocket()->getFd(), c.socket);
    }
}

// Two client-side links find each other over loopback; the check's bytes are
// inverted only when both sides agree on it.
TEST(LinkThroughBase, TwoLinksReachEachOtherOverLoopback)
{
    struct Case
    {
        const char* name;
        bool invertA;
        bool invertB;
        int expect;
    };
    for (const Case& c :
         {Case{"plain", false, false, kDirectIceSucess}, Case{"inverted", true, true, kDirectIceSucess},
          Case{"one side inverted", true, false, kDirectIceFail}}) {
        SCOPED_TRACE(c.name);
        CLinkProbe a(CP2PLinkThrough::modeSocketOnly, false);
        CLinkProbe b(CP2PLinkThrough::modeSocketOnly, false);
        for (CLinkProbe* l : {&a, &b}) {
            l->setStunConfig(stunConfig(3478));
            ASSERT_TRUE(l->startStun(false));
        }
        IceAgentConfig la{}, lb{};
        ASSERT_TRUE(a.getCandidateAddr(la));
        ASSERT_TRUE(b.getCandidateAddr(lb));
        IceAgentConfig forA{}, forB{};
        addCandidate(forA, "127.0.0.1", lb.entries[0].port);
        std::memcpy(forA.peerId, lb.localId, 8);
        addCandidate(forB, "127.0.0.1", la.entries[0].port);
        std::memcpy(forB.peerId, la.localId, 8);
        a.setPeerCandidateAddr(forA);
        b.setPeerCandidateAddr(forB);
        ASSERT_TRUE(a.startIce(c.invertA));
        ASSERT_TRUE(b.startIce(c.invertB));
        EXPECT_TRUE(waitForState(a, c.expect, 6000)) << a.getState();
        if (c.expect == kDirectIceSucess) {
            EXPECT_EQ(lb.entries[0].port, a.connection().remote.port);
            EXPECT_STREQ("127.0.0.1", a.connection().remote.host);
            PtcpRemoteInfo remote;
            std::memset(&remote, 0x55, sizeof(remote));
            a.getRemoteInfo(remote);
            EXPECT_STREQ("dev-1", remote.deviceId);
            EXPECT_STREQ("127.0.0.1", remote.remoteAddress);
            EXPECT_EQ(lb.entries[0].port, remote.remotePort);
        }
    }
}

// The remote record holds 64 bytes per text: longer texts (a device id of
// any length, a candidate host of up to 127 characters) are cut, never run
// past the record, and always terminated.
TEST(LinkThroughBase, RemoteInfoCutsLongTextsToTheRecord)
{
    const std::string longId(100, 'd');
    CLinkProbe link(CP2PLinkThrough::modeSocketOnly, false, longId.c_str());
    NATTraver::ConnectionInfo found{};
    std::memset(found.remote.host, 'h', sizeof(found.remote.host) - 1);
    found.remote.port = 4321;
    link.onIce(1, &found, nullptr);
    struct
    {
        PtcpRemoteInfo info;
        char guard[8];
    } out;
    std::memset(&out, 0x55, sizeof(out));
    link.getRemoteInfo(out.info);
    EXPECT_EQ(std::string(63, 'd'), out.info.deviceId);
    EXPECT_EQ(std::string(63, 'h'), out.info.remoteAddress);
    EXPECT_EQ(4321, out.info.remotePort);
    EXPECT_EQ(std::string(8, '\x55'), std::string(out.guard, 8));
}

} // namespace
} // namespace Korvel::Tou
