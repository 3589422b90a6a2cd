#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "PtcpSimulator.h"
#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/tou/ptcp/PhonyTcpTimer.h"
#include "korvel/tou/ptcp/PhonyTcpTransport.h"
#include "korvel/tou/ptcp/Ptcp.h"

namespace Korvel::Tou {
namespace {

using Testing::StreamHash;

// A UDP socket on 127.0.0.1 with a port the system picks.
struct LoopbackSocket
{
    LoopbackSocket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { ::close(fd); }
    void sendRaw(int toPort, const std::vector<uint8_t>& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(toPort));
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int fd;
    int port;
};

// The channel side of one end: counts events and reads every packet that
// becomes readable, as the PTCP channel does (peek, then pop).
class Channel : public IPtcpNotify
{
public:
    Channel() : ptcp(new CPtcp(this, 4)) {}
    ~Channel() override
    {
        if (ptcp) {
            ptcp->close();
        }
    }

    void onConnect(int failed) override
    {
        noteEvent();
        if (failed == 0) {
            connected = true;
        }
        signal();
    }
    void onException(int) override
    {
        noteEvent();
        ++exceptions;
        if (closeOnException) {
            ptcp->close();
            std::lock_guard<std::mutex> lock(m_mutex);
            ptcp = nullptr;
            m_wake.notify_all();
            return;
        }
        signal();
    }
    void onClose() override {}
    void onReadable() override
    {
        noteEvent();
        for (;;) {
            Memory::CPacket packet;
            if (!ptcp || ptcp->recv(packet, true) < 0) {
                break;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                readHash.add(packet.getBuffer(), size_t(packet.size()));
                bytesRead += uint64_t(packet.size());
                ++packetsRead;
            }
            ptcp->pop();
        }
        signal();
    }
    void onWritable() override
    {
        noteEvent();
        signal();
    }
    // Under the lock: a waiter may destroy the channel as soon as it wakes.
    void signal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake.notify_all();
    }

    void configure()
    {
        int packetMode = 1, sendBuffer = 0x20000, recvBuffer = 0xFFFF, ackDelay = 10;
        ASSERT_EQ(0, ptcp->setsockopt(8, &packetMode, sizeof(int)));
        ASSERT_EQ(0, ptcp->setsockopt(0, &sendBuffer, sizeof(int)));
        ASSERT_EQ(0, ptcp->setsockopt(2, &recvBuffer, sizeof(int)));
        ASSERT_EQ(0, ptcp->setsockopt(5, &ackDelay, sizeof(int)));
    }

    template <class Predicate> bool waitFor(Predicate predicate, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(seconds), predicate);
    }

    // Writes bytes of random-sized packets (1..2024 bytes), waiting whenever
    // the connection refuses for lack of space.
    void writeStream(uint64_t bytes, uint32_t seed)
    {
        std::mt19937 random(seed);
        std::vector<uint8_t> data;
        uint64_t queued = 0;
        while (queued < bytes) {
            uint32_t size = 1 + random() % CPhonyTcp::kMaxPacketSize;
            size = uint32_t(std::min<uint64_t>(size, bytes - queued));
            data.resize(size);
            for (auto& b : data) {
                b = uint8_t(random());
            }
            Memory::CPacket packet(int(size), 0);
            std::memcpy(packet.getBuffer(), data.data(), size);
            for (;;) {
                if (ptcp->send(packet, 0) >= 0) {
                    break;
                }
                if (ptcp->getError() != kPtcpWouldBlock) {
                    ADD_FAILURE() << "send failed with " << ptcp->getError();
                    return;
                }
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(2));
            }
            sentHash.add(data.data(), size);
            queued += size;
        }
    }

    uint64_t readBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bytesRead;
    }

    void noteEvent()
    {
        if (closedByTest.load()) {
            ++lateEvents;
        }
    }

    CPtcp* ptcp;
    std::atomic<bool> connected{false};
    std::atomic<int> exceptions{0};
    std::atomic<int> lateEvents{0};
    std::atomic<bool> closedByTest{false};
    bool closeOnException = false;
    StreamHash sentHash;
    StreamHash readHash;
    uint64_t bytesRead = 0;
    uint64_t packetsRead = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

struct ConnectedPair
{
    // Sockets without UDP checksums refuse UDP segmentation, so their
    // transports send every datagram singly.
    explicit ConnectedPair(bool withoutChecksums = false)
    {
        if (withoutChecksums) {
            int on = 1;
            ::setsockopt(sa.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
            ::setsockopt(sb.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
        }
        a.configure();
        b.configure();
        EXPECT_EQ(0, a.ptcp->bind(sa.fd));
        EXPECT_EQ(0, b.ptcp->bind(sb.fd));
        EXPECT_EQ(0, b.ptcp->listen("127.0.0.1", sa.port));
        EXPECT_EQ(0, a.ptcp->connect("127.0.0.1", sb.port));
        ok = a.waitFor([&] { return a.connected.load(); }) && b.waitFor([&] { return b.connected.load(); });
    }
    // A reset as the peer would send it, from a's own address to b.
    void resetFromA() const
    {
        PhonyTcpSegmentHeader header;
        header.seq = 4;
        header.ack = 4;
        header.controlFlags = kPtcpFlagReset;
        std::vector<uint8_t> datagram(kPtcpHeaderSize);
        header.encode(datagram.data());
        sa.sendRaw(sb.port, datagram);
    }
    LoopbackSocket sa, sb;
    Channel a, b;
    bool ok = false;
};

class PhonyTcpTransportStream : public ::testing::TestWithParam<bool>
{
};

TEST_P(PhonyTcpTransportStream, TransfersBothWaysOverLoopbackUdp)
{
    ConnectedPair pair(GetParam());
    ASSERT_TRUE(pair.ok);
    const uint64_t bytes = 3u << 20;
    std::atomic<int> writing{2};
    std::thread ab([&] {
        pair.a.writeStream(bytes, 1);
        --writing;
    });
    std::thread ba([&] {
        pair.b.writeStream(bytes, 2);
        --writing;
    });
    // Snapshots taken while both threads of the connection move the counters.
    while (writing.load() > 0) {
        PtcpStatistics snapshot{};
        ASSERT_EQ(0, pair.a.ptcp->perform(&snapshot, false));
        EXPECT_LE(snapshot.bytesQueued, bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ab.join();
    ba.join();
    EXPECT_TRUE(pair.b.waitFor([&] { return pair.b.bytesRead == bytes; }, 120));
    EXPECT_TRUE(pair.a.waitFor([&] { return pair.a.bytesRead == bytes; }, 120));
    EXPECT_EQ(pair.a.sentHash.value(), pair.b.readHash.value());
    EXPECT_EQ(pair.b.sentHash.value(), pair.a.readHash.value());
    EXPECT_EQ(0, pair.a.exceptions.load());
    EXPECT_EQ(0, pair.b.exceptions.load());

    PtcpStatistics stats{};
    EXPECT_EQ(-1, pair.a.ptcp->perform(nullptr, false));
    ASSERT_EQ(0, pair.a.ptcp->perform(&stats, true));
    EXPECT_EQ(bytes, stats.bytesQueued);
    EXPECT_GE(stats.bytesRead, bytes);
    ASSERT_EQ(0, pair.a.ptcp->perform(&stats, false));
    EXPECT_EQ(0u, stats.bytesQueued);
}

INSTANTIATE_TEST_SUITE_P(Sockets, PhonyTcpTransportStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "SegmentationRefused" : "Plain");
                         });

TEST(PhonyTcpTransport, DatagramCutByTheReceiveBufferIsDroppedNotDelivered)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok);
    // From the peer's own address: a segment at the next expected sequence
    // whose first 2048 bytes alone would pass for a whole packet.
    PhonyTcpSegmentHeader header;
    header.seq = 4;
    header.ack = 4;
    header.window = 0xFFFF;
    std::vector<uint8_t> datagram(3000, 0xEE);
    header.encode(datagram.data());
    pair.sa.sendRaw(pair.sb.port, datagram);

    std::vector<uint8_t> real(100, 0x11);
    Memory::CPacket packet(100, 0);
    std::memcpy(packet.getBuffer(), real.data(), 100);
    ASSERT_EQ(100, pair.a.ptcp->send(packet, 0));
    ASSERT_TRUE(pair.b.waitFor([&] { return pair.b.bytesRead >= 100; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(100u, pair.b.readBytes());
    EXPECT_EQ(1u, pair.b.packetsRead);
    EXPECT_EQ(0, pair.b.exceptions.load());
}

TEST(PhonyTcpTransport, ResetFromThePeerEndsTheConnection)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok);
    pair.resetFromA();
    // Once from the closed connection, once for the refused datagram.
    ASSERT_TRUE(pair.b.waitFor([&] { return pair.b.exceptions.load() >= 2; }, 30));
    EXPECT_EQ(TCP_CLOSED, pair.b.ptcp->transport()->connection()->state());
    Memory::CPacket out;
    EXPECT_EQ(-1, pair.b.ptcp->recv(out, true));
    EXPECT_EQ(kPtcpNotConnected, pair.b.ptcp->getError());
}

TEST(PhonyTcpTransport, NoCallbackArrivesAfterCloseReturns)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<uint8_t> data(1000, 1);
        while (!stop.load()) {
            Memory::CPacket packet(1000, 0);
            std::memcpy(packet.getBuffer(), data.data(), 1000);
            pair.b.ptcp->send(packet, 0);
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(pair.a.waitFor([&] { return pair.a.bytesRead > 100000; }, 30));
    pair.a.ptcp->close();
    pair.a.ptcp = nullptr;
    pair.a.closedByTest = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    writer.join();
    EXPECT_EQ(0, pair.a.lateEvents.load());
}

TEST(PhonyTcpTransport, ReopensOnReusedDescriptorsAfterClosingDuringTraffic)
{
    // Closing while the reactor reads must not cost a later socket that gets
    // the same descriptor number its registration.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ConnectedPair pair;
        ASSERT_TRUE(pair.ok);
        std::thread writer([&] { pair.a.writeStream(1u << 20, uint32_t(round)); });
        writer.join();
        ASSERT_TRUE(pair.b.waitFor([&] { return pair.b.bytesRead > 0; }, 30));
    }
}

TEST(PhonyTcpTransport, ClosingFromItsOwnCallbackIsSafe)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok);
    pair.b.closeOnException = true;
    pair.resetFromA();
    // The transport is deleted once the reactor's dispatch has returned.
    ASSERT_TRUE(pair.b.waitFor([&] { return pair.b.ptcp == nullptr; }, 30));
    EXPECT_GE(pair.b.exceptions.load(), 1);
}

TEST(PhonyTcpTransport, ConnectionBeyondTheTimerSlotsIsRefused)
{
    std::vector<std::unique_ptr<LoopbackSocket>> sockets;
    std::vector<std::unique_ptr<Channel>> channels;
    LoopbackSocket sink;
    int started = 0;
    for (int i = 0; i < CPhonyTcpTimer::kSlots + 1; ++i) {
        sockets.push_back(std::make_unique<LoopbackSocket>());
        channels.push_back(std::make_unique<Channel>());
        ASSERT_EQ(0, channels.back()->ptcp->bind(sockets.back()->fd));
        if (channels.back()->ptcp->connect("127.0.0.1", sink.port) == 0) {
            ++started;
        }
    }
    EXPECT_EQ(CPhonyTcpTimer::kSlots, started);
    EXPECT_EQ(CPhonyTcpTimer::kSlots, CPhonyTcpTimer::instance()->activeCount());
    EXPECT_EQ(int(CPhonyTcpTransport::kPtcpNoTimerSlot), channels.back()->ptcp->getError());
    // A freed slot lets the refused connection start.
    channels.front().reset();
    EXPECT_EQ(0, channels.back()->ptcp->connect("127.0.0.1", sink.port));
    channels.clear();
    EXPECT_EQ(0, CPhonyTcpTimer::instance()->activeCount());
}

TEST(PhonyTcpTransport, RefusesBadArgumentsAndUnsupportedOptions)
{
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    Channel channel;
    EXPECT_EQ(-1, channel.ptcp->bind(pipeFds[0]));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(-1, channel.ptcp->connect("127.0.0.1", 9));
    EXPECT_EQ(-1, channel.ptcp->connect(nullptr, 9));
    EXPECT_EQ(-1, channel.ptcp->listen("127.0.0.1", 0));
    int value = 1;
    EXPECT_EQ(-1, channel.ptcp->setsockopt(6, &value, sizeof value));
    EXPECT_EQ(-1, channel.ptcp->setsockopt(7, &value, sizeof value));
    EXPECT_EQ(0, channel.ptcp->setsockopt(8, &value, sizeof value));
    EXPECT_EQ(-1, channel.ptcp->setsockopt(9, &value, sizeof value));
    EXPECT_EQ(-1, channel.ptcp->setsockopt(0, nullptr, 0));
    EXPECT_EQ(-1, channel.ptcp->getsockopt(1, &value, sizeof value));
    EXPECT_EQ(0, channel.ptcp->getsockopt(6, &value, sizeof value));
    EXPECT_EQ(0x20000, value);
    EXPECT_EQ(-1, channel.ptcp->send("abc", 3, 0));
    EXPECT_EQ(-1, channel.ptcp->readv(nullptr, 0));
}

} // namespace
} // namespace Korvel::Tou
