// Ends of a port mapping whose process ends while its connections carry
// streams: the client program killed, the device program killed, and a client
// program that exits on its own while a cut connection still waits to be
// reset. Whatever the kernel does with such a process's descriptors, the
// player and the device's port read a cut as a reset, never as the end of the
// stream. The signalling and relay stand-ins run in this process, the device
// program and the mapping probe (the client) in processes of their own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "ChannelLoopback.h"
#include "ChildProcess.h"
#include "linkthrough/DeviceProcess.h"
#include "korvel/testing/PrintCapture.h"
#include "relay/RelayStandIn.h"
#include "signalling/SignallingStandIn.h"

namespace {

using Korvel::Testing::ChildProcess;
using Korvel::Testing::CRelayStandIn;
using Korvel::Testing::CSignallingStandIn;
using Korvel::Testing::waitFor;
using Korvel::Tou::Testing::connectLoopback;
using Korvel::Tou::Testing::CountingServer;
using Korvel::Tou::Testing::OneConnectionServer;
using Korvel::Tou::Testing::randomBytes;
using Korvel::Tou::Testing::readToEnd;
using Korvel::Tou::Testing::recvAll;
using Korvel::Tou::Testing::sendAll;
using Korvel::Tou::Testing::StreamEnd;
using Korvel::Tou::Testing::Uploader;
using LinkTest::DeviceProcess;
using namespace std::chrono_literals;

class DyingTunnelEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        signalling.setRelayAddress(relay.address());
        device.reset(new DeviceProcess({"--server", "127.0.0.1:" + std::to_string(signalling.port()), "--id",
                                        "D1", "--key", "key", "--log-level", "0"}));
        ASSERT_TRUE(waitFor([&] { return device->lastValue("state") == 3; }, 20s)) << "the device is online";
    }
    void TearDown() override
    {
        client.reset();
        device.reset();
    }

    // Starts the client program with the device's port target mapped and
    // waits for the mapping; the local port, or -1. Only the direct attempt
    // runs, between addresses on 127.0.0.1. The client logs its warnings, so
    // a test can see a session's cut arrive. The direct check runs to fixed
    // limits of a few seconds, which a machine busy enough makes it miss now
    // and then: a client whose mapping failed is started again, up to three
    // times, and what the failed ones printed is kept in mapFailures.
    int mapThroughClient(uint16_t target)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            client.reset(new ChildProcess(
                KORVEL_MAP_PROBE, {"--server", "127.0.0.1:" + std::to_string(signalling.port()), "--device",
                                   "D1", "--target-port", std::to_string(target), "--relay", "0", "--local",
                                   "0", "--local-ip", "127.0.0.1", "--hold", "60000", "--log-level", "2"}));
            const long port = client->waitForValue("port", 30000);
            if (port > 0) {
                return int(port);
            }
            for (const std::string& line : client->lines()) {
                mapFailures += line + "\n";
            }
        }
        return -1;
    }

    CSignallingStandIn signalling;
    CRelayStandIn relay;
    std::unique_ptr<DeviceProcess> device;
    std::unique_ptr<ChildProcess> client;
    std::string mapFailures;
};

// The client program is killed while the device's port streams to the
// player: the player reads what reached it, then a reset.
TEST_F(DyingTunnelEnd, KilledClientResetsThePlayersStream)
{
    const std::vector<uint8_t> chunk = randomBytes(64 << 10, 3);
    // Streams until the connection takes no more (at most 256 MiB).
    OneConnectionServer port([&](int fd) {
        for (int i = 0; i < 4096 && sendAll(fd, chunk.data(), chunk.size()); ++i) {
        }
        return OneConnectionServer::Finish::close;
    });
    const int mapped = mapThroughClient(port.port());
    ASSERT_GT(mapped, 0) << mapFailures;
    const int player = connectLoopback(uint16_t(mapped));
    ASSERT_GE(player, 0);
    std::vector<uint8_t> got(256 << 10);
    ASSERT_EQ(got.size(), recvAll(player, got.data(), got.size(), 10000)) << "the stream flows";

    ASSERT_TRUE(client->sendSignal(SIGKILL));
    ASSERT_TRUE(client->waitExit(5000));
    ASSERT_TRUE(client->killedBy(SIGKILL)) << "the client ran until the kill";
    got.clear();
    EXPECT_EQ(StreamEnd::reset, readToEnd(player, &got, 10000)) << "after " << got.size() << " more bytes";
    ::close(player);
}

// The device program is killed while the player uploads to the device's
// port: the port reads the start of the upload, then a reset.
TEST_F(DyingTunnelEnd, KilledDeviceResetsTheUploadToItsPort)
{
    CountingServer port;
    const int mapped = mapThroughClient(port.port());
    ASSERT_GT(mapped, 0) << mapFailures;
    const int player = connectLoopback(uint16_t(mapped));
    ASSERT_GE(player, 0);
    const std::vector<uint8_t> upload = randomBytes(32 << 20, 4);
    Uploader uploader(player, upload, upload.size(), Uploader::End::none);
    ASSERT_TRUE(waitFor([&] { return port.count() >= size_t(1 << 20); }, 20s)) << "the upload flows";

    ASSERT_TRUE(device->sendSignal(SIGKILL));
    ASSERT_TRUE(device->waitExit(5000));
    ASSERT_TRUE(device->killedBy(SIGKILL)) << "the device ran until the kill";
    ASSERT_TRUE(waitFor([&] { return port.ended(); }, 10s)) << "the port's connection ends";
    const std::vector<uint8_t> got = port.got();
    EXPECT_EQ(StreamEnd::reset, port.end()) << "after " << got.size() << " bytes";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), upload.begin())) << "the bytes that came are the start";
    uploader.stop();
    ::close(player);
}

// The device's port aborts after its answer while the player, with a small
// window, has taken little of it: the client's session ends as cut and hands
// the player's connection to the cut close, which waits for the player to
// take the rest. The application then releases its client (the connection
// moves to the closer that lives as long as the process) and exits normally:
// the player reads the start of the answer, then a reset.
TEST_F(DyingTunnelEnd, ClientThatExitsWithACutConnectionWaitingResetsThePlayer)
{
    constexpr size_t kRequest = 1024;
    const std::vector<uint8_t> answer = randomBytes(256 << 10, 5);
    OneConnectionServer port([&](int fd) {
        std::vector<uint8_t> request(kRequest);
        recvAll(fd, request.data(), request.size());
        sendAll(fd, answer.data(), answer.size());
        // The whole answer is in the device before the abort.
        Korvel::Tou::Testing::waitAcknowledged(fd);
        return OneConnectionServer::Finish::abort;
    });
    const int mapped = mapThroughClient(port.port());
    ASSERT_GT(mapped, 0) << mapFailures;
    const int player = connectLoopback(uint16_t(mapped), 4096);
    ASSERT_GE(player, 0);
    ASSERT_TRUE(sendAll(player, randomBytes(kRequest, 6).data(), kRequest));
    ASSERT_TRUE(waitFor([&] { return port.done(); }, 10s)) << "the port aborted";
    ASSERT_TRUE(client->waitForLineWith("peer cut the session", 10000)) << "the cut reached the client";

    ASSERT_TRUE(client->send("release\n"));
    EXPECT_EQ(1, client->waitForValue("handed-over", 10000))
        << "the connection waits in the process's closer";
    ASSERT_TRUE(client->waitExit(10000));
    EXPECT_TRUE(client->exitedWith(0));
    std::vector<uint8_t> got;
    EXPECT_EQ(StreamEnd::reset, readToEnd(player, &got, 10000)) << "after " << got.size() << " bytes";
    EXPECT_LT(got.size(), answer.size()) << "the rest waited in the client when it ended";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), answer.begin())) << "the bytes that came are the start";
    ::close(player);
}

} // namespace
