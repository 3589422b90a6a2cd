#include "korvel/infra/ThreadId.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using Korvel::Infra::currentThreadId;

TEST(ThreadId, IsTheSystemIdAndDiffersBetweenThreads)
{
    const int mine = currentThreadId();
    EXPECT_EQ(mine, static_cast<int>(gettid()));
    EXPECT_EQ(mine, currentThreadId());
    int other = 0;
    std::thread([&] { other = currentThreadId(); }).join();
    EXPECT_NE(other, 0);
    EXPECT_NE(other, mine);
}
