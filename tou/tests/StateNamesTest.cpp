#include <korvel/tou/channel/StateNames.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Korvel::Tou;

namespace {

using Lookup = bool (CStateNames::*)(int, char*, int) const;

struct Table
{
    const char* name;
    Lookup lookup;
    std::vector<std::pair<int, const char*>> names;
    std::vector<int> unnamed;
};

const std::vector<Table>& tables()
{
    static const std::vector<Table> all = {
        {"Proxy",
         &CStateNames::getProxyStateName,
         {{0, "Proxy Unauthorized"}, {1, "Proxy Forbidden"}, {2, "Proxy Offline"}, {3, "Proxy Online"}},
         {-1, 4}},
        {"p2p channel",
         &CStateNames::getP2PChannelStateName,
         {{0, "p2p channel Init"}, {1, "p2p channel Active"}, {2, "p2p channel NonExist"}},
         {3}},
        {"direct channel",
         &CStateNames::getDirectChannelStateName,
         {{0, "direct channel Init"},
          {1, "direct channel Wait Stun"},
          {2, "direct channel Stun Start"},
          {3, "direct channel Stun Sucess"},
          {4, "direct channel Stun Fail"},
          {5, "direct channel Wait Ice"},
          {6, "direct channel Ice Start"},
          {7, "direct channel Ice Sucess"},
          {8, "direct channel Ice Fail"}},
         {9, 255}},
        {"proxy channel",
         &CStateNames::getProxyChannelStateName,
         {{0, "proxy channel Init"}, {1, "proxy channel Disconnect"}, {2, "proxy channel Conn Sucess"}},
         {3}},
        {"p2p client",
         &CStateNames::getP2PClientStateName,
         {{0, "p2p client Init"},
          {1, "p2p client Config"},
          {2, "p2p client OffLine"},
          {3, "p2p client Login"},
          {4, "p2p client Unauthorized"},
          {5, "p2p client Forbidden"},
          {6, "p2p client Online"}},
         {7}},
        {"Session",
         &CStateNames::getSessionStateName,
         {{0, "Session Init"},
          {1, "Session Conn"},
          {2, "Session Conn RepeatId"},
          {3, "Session Conn Fail"},
          {4, "Session Conn Timeout"},
          {6, "Session Conn Sucess"},
          {7, "Session DisConnect"}},
         {5, 8}},
        {"relay channel",
         &CStateNames::getRelayChannelStateName,
         {{0, "relay channel Init"},
          {1, "relay channel GetRelayStart"},
          {2, "relay channel GetRelaySuccess"},
          {3, "relay channel GetRelayFail"},
          {4, "relay channel AgentStart"},
          {5, "relay channel AgentSuccess"},
          {6, "relay channel AgentFail"},
          {7, "relay channel StunStart"},
          {8, "relay channel StunSuccess"},
          {9, "relay channel StunFail"},
          {10, "relay channel BindTokenStart"},
          {11, "relay channel BindTokenSuccess"},
          {12, "relay channel BindTokenFail"},
          {16, "relay channel IceWaitConfig"},
          {17, "relay channel IceStart"},
          {18, "relay channel IceSucess"},
          {19, "relay channel IceFail"}},
         {13, 14, 15, 20}},
        {"local channel",
         &CStateNames::getLocalChannelStateName,
         {{0, "local channel Init"},
          {1, "local channel Wait"},
          {2, "local channel Success"},
          {3, "local channel Fail"}},
         {4}},
        {"ptcp channel",
         &CStateNames::getPtcpChannelStateName,
         {{0, "ptcp channel Init"},
          {1, "ptcp channel Conn Start"},
          {2, "ptcp channel Conn Fail"},
          {3, "ptcp channel Conn Success"},
          {4, "ptcp channel Disconnect"}},
         {5}},
    };
    return all;
}

TEST(StateNames, EveryMachineNamesItsStatesAsTheLogsSpellThem)
{
    const CStateNames* names = CStateNames::instance();
    for (const Table& table : tables()) {
        for (const auto& [state, expected] : table.names) {
            char buffer[256];
            ASSERT_TRUE((names->*table.lookup)(state, buffer, sizeof(buffer))) << table.name << " " << state;
            EXPECT_STREQ(buffer, expected) << table.name;
        }
        for (int state : table.unnamed) {
            char buffer[256] = "untouched";
            EXPECT_FALSE((names->*table.lookup)(state, buffer, sizeof(buffer))) << table.name << " " << state;
            EXPECT_STREQ(buffer, "untouched") << table.name;
        }
    }
}

TEST(StateNames, ClientSideNamesFallBackToTheUnknownText)
{
    EXPECT_EQ(getDirectChannelStateName(3), "direct channel Stun Sucess");
    EXPECT_EQ(getSessionStateName(5), "unkown state");
    EXPECT_EQ(getSessionStateName(7), "Session DisConnect");
    for (int state : {13, 14, 15}) {
        EXPECT_EQ(getRelayChannelStateName(state), "unkown state") << state;
    }
    EXPECT_EQ(getRelayChannelStateName(18), "relay channel IceSucess");
    EXPECT_EQ(getLocalChannelStateName(2), "local channel Success");
    EXPECT_EQ(getPtcpChannelStateName(3), "ptcp channel Conn Success");
    EXPECT_EQ(getPtcpChannelStateName(-1), "unkown state");
    EXPECT_EQ(getDirectChannelStateName(0x40000003), "unkown state") << "flag bits are not part of the state";
}

TEST(StateNames, SmallBuffersGetATerminatedPrefix)
{
    const CStateNames* names = CStateNames::instance();
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    ASSERT_TRUE(names->getRelayChannelStateName(11, buffer, 6));
    EXPECT_STREQ(buffer, "relay");
    EXPECT_EQ(buffer[6], '#') << "nothing written past the given size";
    ASSERT_TRUE(names->getSessionStateName(0, buffer, 1));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(names->getSessionStateName(0, buffer, 0));
    EXPECT_FALSE(names->getSessionStateName(0, nullptr, 256));
}

TEST(StateNames, ThreadsAskingAtOnceShareOneTable)
{
    std::vector<const CStateNames*> seen(8, nullptr);
    std::vector<std::string> named(seen.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            seen[i] = CStateNames::instance();
            named[i] = getSessionStateName(6);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], CStateNames::instance());
        EXPECT_EQ(named[i], "Session Conn Sucess");
    }
}

} // namespace
