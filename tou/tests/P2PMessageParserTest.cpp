#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogLines.h"
#include "korvel/tou/p2psdk/P2PMessageParser.h"

using namespace Korvel::Tou;
using Korvel::NATTraver::IceAgentConfig;

namespace {

std::string hosts(int count, int first)
{
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i ? "," : "") + std::string("10.0.0.") + std::to_string(first + i);
    }
    return list;
}

} // namespace

TEST(P2PMessageParser, CandidateBodiesFillTheRecordWithinItsLimits)
{
    struct Case
    {
        const char* name;
        BodyMap body;
        bool ok;
        int count;
        const char* log;
    } cases[] = {
        {"thirteen local hosts keep twelve",
         {{"LocalAddr", hosts(13, 1) + ":5000"}, {"PubAddr", "1.2.3.4:6000"}},
         true,
         13,
         nullptr},
        {"twelve, two and two fill all sixteen",
         {{"LocalAddr", hosts(12, 1) + ":5000"},
          {"PortMapAddr", hosts(3, 50) + ":5001"},
          {"PubAddr", hosts(3, 60) + ":5002"}},
         true,
         16,
         nullptr},
        {"public address alone", {{"PubAddr", "1.2.3.4:6000"}}, true, 1, nullptr},
        {"public address missing", {{"LocalAddr", "10.0.0.1:5000"}}, false, 1, "val is empty!\n"},
        {"public address empty", {{"PubAddr", ""}}, false, 0, "val is empty!\n"},
        {"no colon", {{"PubAddr", "1.2.3.4"}}, false, 0, "wrong message: 1.2.3.4!\n"},
        {"a port per host", {{"PubAddr", "1.2.3.4:5,6.7.8.9:10"}}, false, 0, "wrong message"},
        {"port zero", {{"PubAddr", "1.2.3.4:0"}}, false, 0, "wrong message"},
        {"port too large", {{"PubAddr", "1.2.3.4:70000"}}, false, 0, "wrong message"},
        {"port not a number", {{"PubAddr", "1.2.3.4:x1"}}, false, 0, "wrong message"},
        {"empty host", {{"PubAddr", "1.2.3.4,:80"}}, false, 1, "wrong message"},
        {"host of 128 characters",
         {{"PubAddr", std::string(128, 'h') + ":80"}},
         false,
         0,
         "addr len is out of range\n"},
        {"host of 127 characters", {{"PubAddr", std::string(127, 'h') + ":80"}}, true, 1, nullptr},
    };
    for (const Case& c : cases) {
        LogLines log(1);
        IceAgentConfig record{};
        record.count = 5; // cleared first
        EXPECT_EQ(CP2PMessageParser::parseCandidateAddr(c.body, record), c.ok) << c.name;
        EXPECT_EQ(record.count, c.count) << c.name;
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
        }
    }
}

TEST(P2PMessageParser, EntriesComeLocalThenMappedThenPublicWithTheirPorts)
{
    const BodyMap body{{"LocalAddr", "10.0.0.1,10.0.0.2:5000"},
                       {"PortMapAddr", "20.0.0.1:5001"},
                       {"PubAddr", "30.0.0.1:5002"},
                       {"Identify", "3 a7 0 ff 12 5 9c 41"}};
    IceAgentConfig record{};
    ASSERT_TRUE(CP2PMessageParser::parseCandidateAddr(body, record));
    ASSERT_EQ(record.count, 4);
    const char* hostsSeen[] = {"10.0.0.1", "10.0.0.2", "20.0.0.1", "30.0.0.1"};
    const int ports[] = {5000, 5000, 5001, 5002};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(record.entries[i].host, hostsSeen[i]);
        EXPECT_EQ(record.entries[i].port, ports[i]);
    }
    const uint8_t id[8] = {0x03, 0xA7, 0x00, 0xFF, 0x12, 0x05, 0x9C, 0x41};
    EXPECT_EQ(memcmp(record.peerId, id, 8), 0);
}

TEST(P2PMessageParser, IdentifyRoundTripsAndStopsAtTheFirstNonNumber)
{
    IceAgentConfig local{};
    const uint8_t id[8] = {0x03, 0xA7, 0x00, 0xFF, 0x12, 0x05, 0x9C, 0x41};
    memcpy(local.localId, id, 8);
    EXPECT_EQ(CP2PMessageParser::identifyText(local.localId), "3 a7 0 ff 12 5 9c 41");

    struct Case
    {
        const char* text;
        uint8_t expected[8];
    } cases[] = {
        {"3 a7 0 ff 12 5 9c 41", {0x03, 0xA7, 0x00, 0xFF, 0x12, 0x05, 0x9C, 0x41}},
        {"  1\t2  3", {1, 2, 3, 0, 0, 0, 0, 0}},
        {"1 2 zz 4", {1, 2, 0, 0, 0, 0, 0, 0}},
        {"1ff 2", {0xFF, 2, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"1 2 3 4 5 6 7 8 9", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        IceAgentConfig record{};
        EXPECT_TRUE(CP2PMessageParser::string2Identify(c.text, record));
        EXPECT_EQ(memcmp(record.peerId, c.expected, 8), 0) << c.text;
    }
}

TEST(P2PMessageParser, BuildsCandidatesPublicAndAgentAddresses)
{
    IceAgentConfig local{};
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 0xAB};
    memcpy(local.localId, id, 8);
    strcpy(local.entries[0].host, "0.0.0.0");
    local.entries[0].port = 40000;
    local.count = 1;
    const std::set<std::string> ips{CP2PMessageParser::invertIpText("192.168.1.10"),
                                    CP2PMessageParser::invertIpText("127.0.0.1")};
    BodyMap out{{"PubAddr", "stale"}};
    EXPECT_TRUE(CP2PMessageParser::buildCandidateAddr(local, ips, out, 12));
    EXPECT_EQ(out["Identify"], "1 2 3 4 5 6 7 ab");
    EXPECT_EQ(out["LocalAddr"], "128.255.255.254,63.87.254.245:40000");
    EXPECT_EQ(out["PubAddr"], "stale"); // one entry: nothing to announce as public

    strcpy(local.entries[1].host, "198.51.100.7");
    local.entries[1].port = 41000;
    local.count = 2;
    EXPECT_TRUE(CP2PMessageParser::buildCandidateAddr(local, ips, out, 1));
    EXPECT_EQ(out["LocalAddr"], "128.255.255.254:40000");
    EXPECT_EQ(out["PubAddr"], "198.51.100.7:41000");

    // What one side writes, the other reads.
    IceAgentConfig peer{};
    ASSERT_TRUE(CP2PMessageParser::parseCandidateAddr(out, peer));
    EXPECT_EQ(memcmp(peer.peerId, id, 8), 0);
    EXPECT_EQ(peer.count, 2);

    BodyMap relay;
    CP2PMessageParser::buildPubAddr(local, "127.0.0.1", 9000, relay);
    CP2PMessageParser::buildAgentAddr("127.0.0.1", 9001, relay);
    CP2PMessageParser::buildCandidateAddrWithPortMap(local, ips, relay, "203.0.113.9", 9002);
    EXPECT_EQ(relay["agentAddr"], "127.0.0.1:9001");
    EXPECT_EQ(relay["PortMapAddr"], "203.0.113.9:9002");
    EXPECT_EQ(relay["PubAddr"], "198.51.100.7:41000");
}

TEST(P2PMessageParser, AgentAddressesAndInversion)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9000", true, "127.0.0.1", 9000},
        {"agent.example:1", true, "agent.example", 1},
        {"127.0.0.1", false, "old", 7},
        {"127.0.0.1:0", false, "old", 7},
        {"127.0.0.1:65536", false, "old", 7},
    };
    for (const Case& c : cases) {
        RelayAgentInfo info;
        info.host = "old";
        info.port = 7;
        EXPECT_EQ(CP2PMessageParser::string2HostPort(c.text, info), c.ok) << c.text;
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
    }
    RelayAgentInfo info;
    CP2PMessageParser::string2Token("T0K", info);
    EXPECT_EQ(info.token, "T0K");

    EXPECT_EQ(CP2PMessageParser::invertIpText("192.168.1.10"), "63.87.254.245");
    EXPECT_EQ(CP2PMessageParser::invertIpText("63.87.254.245"), "192.168.1.10");
    EXPECT_EQ(CP2PMessageParser::invertIpText("192.168.1.5"), "63.87.254.250");
    EXPECT_EQ(CP2PMessageParser::invertIpText("not an address"), "");
}
