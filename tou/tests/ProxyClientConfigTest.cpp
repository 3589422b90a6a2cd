#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/channel/ProxyClientConfig.h"

#include "LogLines.h"

using Korvel::Tou::CProxyClientConfig;

TEST(ProxyClientConfig, DefaultsOfEveryOption)
{
    CProxyClientConfig config;
    const int expected[] = {1, 1280, 1, 1, 4, 0x80000, 0x20000, 0xFFFF, 0x80000, 1, 1};
    for (int option = 0; option <= 10; ++option) {
        EXPECT_EQ(config.getConfig(option), expected[option]) << "option " << option;
    }
}

TEST(ProxyClientConfig, SetConfigTable)
{
    struct Case
    {
        int option;
        int value;
        bool accepted;
        int stored; // what getConfig gives afterwards
        const char* line;
        const char* levelWord;
    };
    const Case cases[] = {
        {0, 0, true, 0, "set config[PortGuess] value[0]\r\n", "trace "},
        {1, 1400, true, 1400, "set config [Mtu] value[1400]\r\n", "trace "},
        {1, 0, false, 1280, "[MTU] invalid value[0]\r\n", "warn  "},
        {1, -5, false, 1280, "[MTU] invalid value[-5]\r\n", "warn  "},
        // The 16-bit length field of a message caps the payload.
        {1, 65523, true, 65523, "set config [Mtu] value[65523]\r\n", "trace "},
        {1, 65524, false, 1280, "[MTU] invalid value[65524]\r\n", "warn  "},
        {2, 7, true, 1, "set config[Upnp] value[7]\r\n", "trace "},
        {3, 0, true, 0, "set config[Relay] value[0]\r\n", "trace "},
        {4, 2, true, 2, "set config[Ptcp Thread Num] value[2]\r\n", "trace "},
        {4, 0, false, 4, "[Ptcp Thread Num] invalid value[0]\r\n", "warn  "},
        {4, 65, false, 4, "[Ptcp Thread Num] invalid value[65]\r\n", "warn  "},
        {5, 0x100000, true, 0x100000, "set config[Session Recv Buffer] value[1048576]\r\n", "trace "},
        {5, -1, false, 0x80000, "[Session Recv Buffer] invalid value[-1]\r\n", "warn  "},
        {6, 16 * 1024 * 1024, true, 16 * 1024 * 1024, "set config[PTCP Send Buffer] value[16777216]\r\n", "trace "},
        // Every channel would allocate this much.
        {6, INT_MAX, false, 0x20000, "[PTCP Send Buffer] invalid value[2147483647]\r\n", "warn  "},
        {7, 0, false, 0xFFFF, "[PTCP Recv Buffer] invalid value[0]\r\n", "warn  "},
        {7, 4096, true, 4096, "set config[PTCP Recv Buffer] value[4096]\r\n", "trace "},
        {8, INT_MIN, false, 0x80000, "[Session Send Buffer] invalid value[-2147483648]\r\n", "warn  "},
        {8, 1, true, 1, "set config[Session Send Buffer] value[1]\r\n", "trace "},
        {9, 0, true, 0, "set config[Local] value[0]\r\n", "trace "},
        {10, -3, true, 1, "set config[Link Switch] value[-3]\r\n", "trace "},
        {11, 1, false, -1, "Invalid option[11].\r\n", "warn  "},
        {-1, 1, false, -1, "Invalid option[4294967295].\r\n", "warn  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("option " + std::to_string(c.option) + " value " + std::to_string(c.value));
        CProxyClientConfig config;
        std::string line;
        {
            LogLines log(Korvel::NATTraver::logLevelTrace);
            EXPECT_EQ(config.setConfig(c.option, c.value), c.accepted);
            line = log.text();
        }
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_NE(line.find(c.levelWord), std::string::npos) << line;
        if (c.option >= 0 && c.option <= 10) {
            EXPECT_EQ(config.getConfig(c.option), c.stored);
        }
    }
}

TEST(ProxyClientConfig, UnknownOptionReadsAsErrorAndChangesNothing)
{
    CProxyClientConfig config;
    std::string line;
    {
        LogLines log(Korvel::NATTraver::logLevelTrace);
        EXPECT_EQ(config.getConfig(11), -1);
        line = log.text();
    }
    EXPECT_NE(line.find("error "), std::string::npos) << line;
    EXPECT_NE(line.find("Invalid option[11].\r\n"), std::string::npos) << line;
    EXPECT_FALSE(config.setConfig(11, 5));
    EXPECT_EQ(config.getConfig(1), 1280);
}

TEST(P2PConfig, DefaultsAndCopies)
{
    Korvel::Tou::P2PConfig config;
    EXPECT_EQ(config.serverAddress, "0.0.0.0");
    EXPECT_EQ(config.serverPort, 0);
    EXPECT_TRUE(config.passwordKey.empty());
    EXPECT_TRUE(config.clientName.empty());
    config.clientName = "P2PClient";
    Korvel::Tou::P2PConfig copy = config;
    copy = *&copy;
    EXPECT_EQ(copy.clientName, "P2PClient");
}
