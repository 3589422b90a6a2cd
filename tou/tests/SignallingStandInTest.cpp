#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SignallingTestSupport.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/P2PSDKChannelClient.h"
#include "signalling/SignallingStandIn.h"

using namespace Korvel::Tou;
using Korvel::NATTraver::Address;
using Korvel::NATTraver::Socket;
using Korvel::Testing::CSignallingStandIn;
using SocketPtr = Korvel::Memory::TSharedPtr<Socket>;

namespace {

// A bare UDP endpoint on 127.0.0.1 standing for a device or a STUN user.
struct Endpoint
{
    SocketPtr socket{new Socket(true)};
    uint16_t port = 0;

    Endpoint()
    {
        Address address("127.0.0.1", 0);
        socket->bind(address);
        Address bound;
        socket->getSockName(bound);
        port = bound.getPort();
    }
    void send(const std::string& bytes, uint16_t to)
    {
        socket->sendTo(bytes.data(), static_cast<int>(bytes.size()), Address("127.0.0.1", to));
    }
    // Waits as long as a busy machine may take to deliver what is expected;
    // a check for nothing gives its own short wait.
    std::string receive(int waitMs = 20000)
    {
        char buffer[kHttpMsgBufferSize];
        Address from;
        const int got = socket->recvFrom(buffer, sizeof(buffer), from, static_cast<uint32_t>(waitMs));
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }
};

std::string stunRequest(bool complemented)
{
    std::string request = std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8) + "TRANSACTION1";
    if (complemented) {
        for (char& c : request) {
            c = static_cast<char>(~c);
        }
    }
    return request;
}

} // namespace

TEST(SignallingStandIn, ForwardsDeviceRequestsWithTheirSeqAndRoutesAnswersBack)
{
    setKvMethodMode(1);
    CSignallingStandIn server;
    Endpoint device;
    device.send("KVGET /setup/device/DEV HTTP/1.1\r\nCSeq: 11\r\n\r\n", server.port());
    ASSERT_EQ(device.receive(), "HTTP/1.1 200 OK\r\nCSeq: 11\r\n\r\n");

    struct Case
    {
        const char* name;
        BodyMap body;
        bool blind;
        std::string pubAddr; // "" for the client's own address
    } cases[] = {
        {"direct request gets the sender as PubAddr",
         {{"version", "5.0.0"}, {"IpEncrpt", "true"}},
         false,
         ""},
        {"a PubAddr present is kept", {{"PubAddr", "127.0.0.1:4000"}}, false, "127.0.0.1:4000"},
        {"blind names another address", {{"version", "5.0.0"}}, true, "127.0.0.2:9"},
    };
    SocketPtr linkSocket(new Socket(true));
    CP2PSDKChannelClient client(linkSocket);
    for (const Case& c : cases) {
        server.setBlind(c.blind);
        P2PRequest request;
        request.deviceId = "DEV";
        request.path = "p2p-channel";
        request.body = c.body;
        ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), request, true));
        const std::string forwarded = device.receive();
        ASSERT_FALSE(forwarded.empty()) << c.name;
        P2PHttpMsg msg;
        ASSERT_GT(parseHttpMsg(&msg, forwarded.data(), static_cast<int>(forwarded.size())), 0) << c.name;
        EXPECT_EQ(msg.cseq, request.seq) << c.name;
        EXPECT_STREQ(msg.target, "/device/DEV/p2p-channel");
        Address local;
        linkSocket->getSockName(local);
        const std::string body(msg.body, static_cast<size_t>(msg.contentLength));
        const std::string expected =
            c.pubAddr.empty() ? "127.0.0.1:" + std::to_string(local.getPort()) : c.pubAddr;
        EXPECT_EQ(CSignallingStandIn::bodyValue(body, "PubAddr"), expected) << c.name;
        EXPECT_EQ(CSignallingStandIn::bodyValue(body, "version"), c.body.count("version") ? "5.0.0" : "");

        const std::string seq = std::to_string(request.seq);
        device.send("HTTP/1.1 100 Trying\r\nCSeq: " + seq + "\r\n\r\n", server.port());
        device.send("HTTP/1.1 200 Server Nat Info!\r\nCSeq: " + seq + "\r\n\r\n", server.port());
        std::vector<P2PResponse> answers;
        Korvel::Testing::waitFor([&] {
            client.recvResponse();
            P2PResponse answer;
            while (client.popResponse(answer)) {
                answers.push_back(answer);
            }
            return answers.size() >= 2;
        });
        ASSERT_EQ(answers.size(), 2u) << c.name;
        EXPECT_EQ(answers[0].status, 100);
        EXPECT_EQ(answers[1].status, 200);
        EXPECT_EQ(answers[1].seq, request.seq);
    }

    server.setSwallowForwarding(true);
    P2PRequest swallowed;
    swallowed.deviceId = "DEV";
    swallowed.path = "relay-channel";
    swallowed.body = {{"Token", "T"}};
    ASSERT_TRUE(client.sendRequest(SignallingTest::standInConfig(server.port()), swallowed, true));
    ASSERT_TRUE(server.waitForRequests("/device/DEV/relay-channel", 1, 20000));
    EXPECT_EQ(device.receive(200), "");
}

TEST(SignallingStandIn, AnswersStunPlainOrComplementedWithTheMappedAddress)
{
    CSignallingStandIn server;
    Endpoint user;
    struct Case
    {
        bool complemented;
        bool blind;
    } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const Case& c : cases) {
        server.setBlind(c.blind);
        user.send(stunRequest(c.complemented), server.port());
        std::string answer = user.receive();
        ASSERT_EQ(answer.size(), 32u);
        if (c.complemented) {
            for (char& ch : answer) {
                ch = static_cast<char>(~ch);
            }
        }
        EXPECT_EQ(answer.substr(0, 4), std::string("\x01\x01\x00\x0c", 4));
        EXPECT_EQ(answer.substr(4, 16), std::string("\x21\x12\xA4\x42", 4) + "TRANSACTION1");
        EXPECT_EQ(answer.substr(20, 6), std::string("\x00\x01\x00\x08\x00\x01", 6));
        const uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(answer[26]) << 8 |
                                                    static_cast<unsigned char>(answer[27]));
        EXPECT_EQ(port, c.blind ? 9 : user.port);
        EXPECT_EQ(answer.substr(28, 4),
                  c.blind ? std::string("\x7f\x00\x00\x02", 4) : std::string("\x7f\x00\x00\x01", 4));
    }
    server.setDropStun(true);
    user.send(stunRequest(false), server.port());
    EXPECT_EQ(user.receive(200), "");
}

TEST(SignallingStandIn, HeartbeatsKeepTheDeviceOnlineWithItsInformation)
{
    CSignallingStandIn server;
    Endpoint device;
    const std::string info = "{\"name\":\"cam\"}";
    device.send("GET /heartbeat/device/DEV HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(info.size()) + "\r\n\r\n" + info,
                server.port());
    EXPECT_EQ(device.receive(), "HTTP/1.1 200 OK\r\nCSeq: 0\r\n\r\n");
    EXPECT_TRUE(server.isDeviceRegistered("DEV"));
    Endpoint client;
    client.send("KVGET /info/device/DEV HTTP/1.1\r\nCSeq: -5\r\n\r\n", server.port());
    EXPECT_EQ(client.receive(),
              "HTTP/1.1 200 OK\r\nCSeq: -5\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(info.size()) + "\r\n\r\n" + info);
    client.send("KVGET /probe/device/DEV HTTP/1.1\r\nCSeq: 6\r\n\r\n", server.port());
    EXPECT_EQ(client.receive(), "HTTP/1.1 200 OK\r\nCSeq: 6\r\n\r\n");
    client.send("KVGET /probe/device/NONE HTTP/1.1\r\nCSeq: 7\r\n\r\n", server.port());
    EXPECT_EQ(client.receive(), "HTTP/1.1 404 Not Found\r\nCSeq: 7\r\n\r\n");
    server.setRelayAddress("127.0.0.1:7000");
    client.send("KVGET /online/relay HTTP/1.1\r\nCSeq: 8\r\n\r\n", server.port());
    EXPECT_EQ(client.receive(),
              "HTTP/1.1 200 OK\r\nCSeq: 8\r\nContent-Type: text/xml\r\nContent-Length: 46\r\n\r\n"
              "<body><Address>127.0.0.1:7000</Address></body>");
}
