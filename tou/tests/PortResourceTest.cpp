#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvel/tou/proxy/PortResource.h"

#include "LogLines.h"

using Korvel::Tou::CPortResource;
using Korvel::Tou::PortKey;
using SocketPtr = CPortResource::SocketPtr;

namespace {

SocketPtr newSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    return SocketPtr(new Korvel::NATTraver::Socket(fd, true));
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

PortKey keyFor(const char* device, uint16_t targetPort)
{
    PortKey key;
    key.deviceId = device;
    key.targetHost = "127.0.0.1";
    key.targetPort = targetPort;
    return key;
}

} // namespace

TEST(PortResource, AddedPortIsFoundByDescriptorAndPort)
{
    CPortResource ports;
    SocketPtr socket = newSocket();
    const int fd = socket->getFd();
    ports.add(8000, keyFor("dev-a", 554), socket);

    unsigned short port = 0;
    PortKey key;
    SocketPtr found;
    ASSERT_TRUE(ports.get(fd, port, key, found));
    EXPECT_EQ(port, 8000);
    EXPECT_EQ(key.deviceId, "dev-a");
    EXPECT_EQ(key.targetHost, "127.0.0.1");
    EXPECT_EQ(key.targetPort, 554);
    EXPECT_EQ(found.get(), socket.get());

    int gotFd = -1;
    ASSERT_TRUE(ports.getFd(8000, gotFd));
    EXPECT_EQ(gotFd, fd);
    EXPECT_TRUE(ports.isKeyExist(8000));
}

// Each row: what the tables hold, then which lookups succeed.
TEST(PortResource, LookupsOfMissingEntries)
{
    struct Case
    {
        const char* name;
        bool addPort;       // port 9000 added with a socket
        bool removeIt;      // and then removed
        bool nullSocket;    // added without a socket
        bool getByFd;       // get(fd of the added socket)
        bool getFd;
        bool getKey;
        bool keyExists;
    };
    const Case cases[] = {
        {"never added", false, false, false, false, false, false, false},
        {"added", true, false, false, true, true, true, true},
        {"added then removed", true, true, false, false, false, false, false},
        {"added without socket", true, false, true, false, false, true, true},
        {"added without socket then removed", true, true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPortResource ports;
        SocketPtr socket = newSocket();
        if (c.addPort) {
            ports.add(9000, keyFor("dev", 80), c.nullSocket ? SocketPtr() : socket);
        }
        if (c.removeIt) {
            ports.remove(9000);
        }
        unsigned short port = 0;
        PortKey key;
        SocketPtr found;
        int fd = -1;
        EXPECT_EQ(ports.get(socket->getFd(), port, key, found), c.getByFd);
        EXPECT_EQ(ports.getFd(9000, fd), c.getFd);
        EXPECT_EQ(ports.getKey(9000, key), c.getKey);
        EXPECT_EQ(ports.isKeyExist(9000), c.keyExists);
        // Nothing of the above may have added a key.
        EXPECT_FALSE(ports.updateKey(9001, keyFor("other", 1)));
        EXPECT_FALSE(ports.isKeyExist(9001));
    }
}

TEST(PortResource, UpdateKeyReplacesOnlyExistingKeys)
{
    CPortResource ports;
    ports.add(7000, keyFor("old", 1), newSocket());
    ASSERT_TRUE(ports.updateKey(7000, keyFor("new", 2)));
    PortKey key;
    ASSERT_TRUE(ports.getKey(7000, key));
    EXPECT_EQ(key.deviceId, "new");
    EXPECT_EQ(key.targetPort, 2);
}

TEST(PortResource, ReplacedSocketKeepsOldDescriptorUntilRemove)
{
    CPortResource ports;
    SocketPtr first = newSocket();
    SocketPtr second = newSocket();
    const int firstFd = first->getFd();
    const int secondFd = second->getFd();
    ports.add(6000, keyFor("a", 1), first);
    ports.add(6000, keyFor("b", 2), second);

    unsigned short port = 0;
    PortKey key;
    SocketPtr found;
    // The old descriptor still leads to the port, which now holds the new socket.
    ASSERT_TRUE(ports.get(firstFd, port, key, found));
    EXPECT_EQ(found.get(), second.get());
    EXPECT_EQ(key.deviceId, "b");

    ports.remove(6000);
    EXPECT_FALSE(ports.get(secondFd, port, key, found));
    // Only the current socket's descriptor goes; the old one now misses its socket.
    EXPECT_FALSE(ports.get(firstFd, port, key, found));
}

TEST(PortResource, TableClosesTheSocketItAloneHolds)
{
    int removedFd = -1;
    int keptFd = -1;
    int destroyedFd = -1;
    SocketPtr kept = newSocket();
    {
        CPortResource ports;
        SocketPtr removed = newSocket();
        SocketPtr destroyed = newSocket();
        removedFd = removed->getFd();
        keptFd = kept->getFd();
        destroyedFd = destroyed->getFd();
        ports.add(1, keyFor("r", 1), removed);
        ports.add(2, keyFor("k", 2), kept);
        ports.add(3, keyFor("d", 3), destroyed);
        removed.reset();
        destroyed.reset();
        ports.remove(1);
        EXPECT_FALSE(isOpen(removedFd));
        ports.remove(2);
        EXPECT_TRUE(isOpen(keptFd));
        EXPECT_TRUE(isOpen(destroyedFd));
    }
    EXPECT_FALSE(isOpen(destroyedFd));
    EXPECT_TRUE(isOpen(keptFd));
}

TEST(PortResource, RefusalsSayWhatIsMissing)
{
    CPortResource ports;
    ports.add(4000, keyFor("socketless", 1), SocketPtr());
    unsigned short port = 0;
    PortKey key;
    SocketPtr found;
    int fd = -1;
    LogLines log(Korvel::NATTraver::logLevelError);
    EXPECT_FALSE(ports.get(12345, port, key, found));
    EXPECT_FALSE(ports.getFd(4000, fd));
    EXPECT_FALSE(ports.getFd(4001, fd));
    EXPECT_FALSE(ports.getKey(4001, key));
    EXPECT_FALSE(ports.updateKey(4002, key));
    const std::string text = log.text();
    EXPECT_NE(text.find("can not find fd [12345]\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("socket with port [4000] is not exist.\r\n"), std::string::npos) << text;
    // A port without any socket entry is no error worth a line.
    EXPECT_EQ(text.find("socket with port [4001]"), std::string::npos) << text;
    EXPECT_NE(text.find("key with port [4001] is not exist.\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("key with port [4002] is not exist.\r\n"), std::string::npos) << text;
}
