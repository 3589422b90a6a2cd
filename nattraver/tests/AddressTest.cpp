#include "NetTestSupport.h"

#include "korvel/nattraver/Address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <vector>

#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <string>

namespace Korvel::NATTraver {
namespace {

class AddressValue : public ::testing::Test
{
protected:
    void TearDown() override
    {
        enableIpv6(false);
        Address::clearLocalIPOverride();
    }
};

TEST_F(AddressValue, TextAndPortWithTheSwitchOffAndOn)
{
    struct Case
    {
        bool ipv6;
        const char* text;
        uint16_t port;
        int kind;
        int length;
        const char* ip;
    };
    const Case cases[] = {
        {false, "1.2.3.4", 5000, Address::kindIpv4, 16, "1.2.3.4"},
        {false, "0.0.0.0", 0, Address::kindIpv4, 16, "0.0.0.0"},
        {true, "1.2.3.4", 5000, Address::kindIpv6, 28, "64:ff9b::102:304"},
        {true, "0.0.0.0", 7, Address::kindIpv6, 28, "::"},
        {true, "127.0.0.1", 7, Address::kindIpv6, 28, "::1"},
        {true, "2001:db8::5", 9, Address::kindIpv6, 28, "2001:db8::5"},
    };
    for (const Case& c : cases) {
        enableIpv6(c.ipv6);
        const Address address(c.text, c.port);
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(address.isValid());
        EXPECT_EQ(c.kind, address.getKind());
        EXPECT_EQ(c.length, address.getLength());
        EXPECT_STREQ(c.ip, address.getIp());
        // IPv6 addresses keep their port as well: a lost port would send
        // every datagram to port 0.
        EXPECT_EQ(c.port, address.getPort());
        EXPECT_EQ(c.ipv6, address.isIpv6());
    }
}

TEST_F(AddressValue, DefaultFollowsTheSwitch)
{
    const Address v4;
    EXPECT_EQ(Address::kindIpv4, v4.getKind());
    EXPECT_EQ(16, v4.getLength());
    EXPECT_TRUE(v4.isUnspecified());
    enableIpv6(true);
    const Address v6;
    EXPECT_EQ(Address::kindIpv6, v6.getKind());
    EXPECT_EQ(28, v6.getLength());
    EXPECT_TRUE(v6.isUnspecified());
}

TEST_F(AddressValue, Ipv6TextRewriting)
{
    EXPECT_EQ("::", Address::toIpv6Text("0.0.0.0"));
    EXPECT_EQ("::1", Address::toIpv6Text("127.0.0.1"));
    EXPECT_EQ("64:ff9b::0.0.0.01", Address::toIpv6Text("0.0.0.01"));
    EXPECT_EQ("64:ff9b::10.1.2.3", Address::toIpv6Text("10.1.2.3"));
    EXPECT_EQ("2001:db8::5", Address::toIpv6Text("2001:db8::5"));
    EXPECT_EQ("relay.example", Address::toIpv6Text("relay.example"));
    EXPECT_STREQ("64:ff9b::", nat64Prefix());
}

// Names the tests use, answered from a table; every question is recorded.
class TableResolver
{
public:
    int resolve(const char* text, int family, sockaddr_storage* out, socklen_t* length)
    {
        asked.push_back({text, family});
        std::memset(out, 0, sizeof(*out));
        if (family == AF_INET && std::strcmp(text, "relay.example") == 0) {
            auto* in = reinterpret_cast<sockaddr_in*>(out);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, "192.0.2.7", &in->sin_addr);
            *length = sizeof(sockaddr_in);
            return 0;
        }
        if (family == AF_INET6 && std::strcmp(text, "relay.example") == 0) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, "2001:db8::7", &in6->sin6_addr);
            *length = sizeof(sockaddr_in6);
            return 0;
        }
        return EAI_NONAME;
    }

    std::vector<std::pair<std::string, int>> asked;
};

TEST_F(AddressValue, UnresolvableNameGivesAnInvalidAddressNotTheAnyAddress)
{
    Address kept("1.2.3.4", 5000);
    {
        const Testing::ScopedResolver noNames(&Testing::resolveNoName);
        const Address fresh("no-such-host.invalid", 3478);
        EXPECT_FALSE(fresh.isValid());

        EXPECT_FALSE(kept.setIp("no-such-host.invalid"));
        EXPECT_FALSE(kept.isValid());
        EXPECT_STREQ("1.2.3.4", kept.getIp());
        EXPECT_EQ(5000, kept.getPort());
        EXPECT_EQ(16, kept.getLength());
    }
    EXPECT_TRUE(kept.setIp("5.6.7.8"));
    EXPECT_TRUE(kept.isValid());

    // No text at all is refused before any resolver is asked.
    TableResolver table;
    const Testing::ScopedResolver names(Address::Resolver(&TableResolver::resolve, &table));
    EXPECT_FALSE(kept.setIp(""));
    EXPECT_FALSE(kept.setIp(nullptr));
    EXPECT_FALSE(kept.isValid());
    EXPECT_STREQ("5.6.7.8", kept.getIp());
    EXPECT_TRUE(table.asked.empty());
}

TEST_F(AddressValue, NamesResolveThroughTheResolverInPlaceForTheSwitchedFamily)
{
    TableResolver table;
    {
        const Testing::ScopedResolver names(Address::Resolver(&TableResolver::resolve, &table));
        const Address v4("relay.example", 3478);
        EXPECT_TRUE(v4.isValid());
        EXPECT_EQ(Address::kindIpv4, v4.getKind());
        EXPECT_EQ(16, v4.getLength());
        EXPECT_STREQ("192.0.2.7", v4.getIp());
        EXPECT_EQ(3478, v4.getPort());

        enableIpv6(true);
        const Address v6("relay.example", 3478);
        EXPECT_EQ(Address::kindIpv6, v6.getKind());
        EXPECT_EQ(28, v6.getLength());
        EXPECT_STREQ("2001:db8::7", v6.getIp());
        EXPECT_EQ(3478, v6.getPort());
        // IPv4 text reaches the resolver already behind the NAT64 prefix.
        EXPECT_FALSE(Address("1.2.3.4", 1).isValid());
        enableIpv6(false);
    }
    const std::vector<std::pair<std::string, int>> expected = {
        {"relay.example", AF_INET}, {"relay.example", AF_INET6}, {"64:ff9b::1.2.3.4", AF_INET6}};
    EXPECT_EQ(table.asked, expected);

    // Gone with its scope: the system's resolver again, which reads text.
    const Address text("5.6.7.8", 9);
    EXPECT_TRUE(text.isValid());
    EXPECT_STREQ("5.6.7.8", text.getIp());
    EXPECT_EQ(table.asked.size(), expected.size());
}

TEST_F(AddressValue, CopyAndCompare)
{
    const Address a("10.0.0.1", 4000);
    Address b("10.0.0.2", 4000);
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    const Address c(a);
    EXPECT_EQ(a, c);
    b.setPort(4001);
    EXPECT_NE(a, b);

    // As recvfrom fills it: the whole storage's length and stray bytes in the padding.
    Address received;
    std::memset(received.getSockAddr(), 0xEE, sizeof(sockaddr_storage));
    std::memcpy(received.getSockAddr(), a.getSockAddr(), offsetof(sockaddr_in, sin_zero));
    *received.getLengthPointer() = sizeof(sockaddr_storage);
    EXPECT_EQ(a, received);
}

TEST_F(AddressValue, LocalAddressesAreReplacedNotMerged)
{
    std::set<std::string> first{"stale"};
    ASSERT_TRUE(Address::getLocalIP(first));
    EXPECT_EQ(0u, first.count("stale"));
    EXPECT_FALSE(first.empty());
    std::set<std::string> second;
    ASSERT_TRUE(Address::getLocalIP(second));
    EXPECT_EQ(first, second);
    bool onlyLoopback = true;
    for (const std::string& ip : first) {
        onlyLoopback = onlyLoopback && ip.rfind("127.", 0) == 0;
    }
    if (!onlyLoopback) {
        for (const std::string& ip : first) {
            EXPECT_NE(0u, ip.rfind("127.", 0)) << "loopback listed beside a real interface: " << ip;
        }
    }
}

TEST_F(AddressValue, LocalAddressOverrideForTests)
{
    Address::setLocalIPOverride({"192.0.2.10", "192.0.2.11"});
    std::set<std::string> ips;
    ASSERT_TRUE(Address::getLocalIP(ips));
    EXPECT_EQ((std::set<std::string>{"192.0.2.10", "192.0.2.11"}), ips);
    Address::clearLocalIPOverride();
    ASSERT_TRUE(Address::getLocalIP(ips));
    EXPECT_EQ(0u, ips.count("192.0.2.10"));
}

} // namespace
} // namespace Korvel::NATTraver
