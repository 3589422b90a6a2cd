#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvel/tou/channel/LinkThroughInfo.h"

namespace Korvel::Tou {
namespace {

TEST(LinkThroughInfo, CopyKeepsTheSocketOpenWhileEitherRecordHoldsIt)
{
    LinkThroughInfo first;
    EXPECT_TRUE(first.deviceId.empty());
    EXPECT_TRUE(first.peerVersion.empty());

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    first.socket = Memory::TSharedPtr<NATTraver::Socket>(new NATTraver::Socket(fd, true));
    first.deviceId = "dev-1";
    first.localPort = 4321;

    LinkThroughInfo copy = first;
    first = LinkThroughInfo();
    EXPECT_EQ(copy.deviceId, "dev-1");
    EXPECT_EQ(copy.localPort, 4321);
    ASSERT_TRUE(copy.socket.rawPointer() != nullptr);
    EXPECT_EQ(copy.socket->getFd(), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the copy must keep the descriptor open";
    copy = LinkThroughInfo();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the last record closes it";
}

} // namespace
} // namespace Korvel::Tou
