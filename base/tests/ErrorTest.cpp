#include "korvel/infra/Assert.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/ModuleVersion.h"
#include "korvel/infra/Random.h"
#include "korvel/infra/Semaphore.h"
#include "korvel/infra/ThreadSlot.h"
#include "korvel/infra/Time.h"
#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Korvel::Infra;
using Korvel::Testing::PrintCapture;

TEST(ThreadSlot, HoldsOneValuePerThread)
{
    CThreadSlot slot;
    ASSERT_TRUE(slot.valid());
    void* value = reinterpret_cast<void*>(1);
    EXPECT_TRUE(slot.get(&value));
    EXPECT_EQ(value, nullptr);
    int mine = 0;
    EXPECT_TRUE(slot.set(&mine));
    void* other = reinterpret_cast<void*>(1);
    std::thread([&] { slot.get(&other); }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(slot.get(&value));
    EXPECT_EQ(value, &mine);
}

TEST(LastError, IsPerThreadAndZeroUntilSet)
{
    unsigned before = 1;
    std::thread([&] { before = getLastError(); }).join();
    EXPECT_EQ(before, 0u);
    EXPECT_TRUE(setLastError(errorNotImplemented));
    EXPECT_EQ(getLastError(), 0x10030010u);
    unsigned other = 1;
    std::thread([&] { other = getLastError(); }).join();
    EXPECT_EQ(other, 0u);
    setLastError(0);
}

TEST(ErrorMessages, KeepTheLastTextAndNeverHandOutAFreedOne)
{
    // Codes of this run only, so that a repeated run starts from unregistered codes.
    static int run = 0;
    const int base = 0x7FFF0000 - 16 * run++;
    EXPECT_STREQ(findErrorMessage(base + 1), "");
    EXPECT_TRUE(registerErrorMessage(base + 1, "first"));
    const char* first = findErrorMessage(base + 1);
    EXPECT_STREQ(first, "first");
    EXPECT_TRUE(registerErrorMessage(base + 1, std::string("second")));
    EXPECT_EQ(findErrorMessageString(base + 1), "second");
    EXPECT_STREQ(first, "first") << "a pointer handed out earlier stays readable";
    EXPECT_TRUE(registerErrorMessage(base + 2, static_cast<const char*>(nullptr)));
    EXPECT_STREQ(findErrorMessage(base + 2), "");

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            registerErrorMessage(base + 3, "text number " + std::to_string(i));
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const char* text = findErrorMessage(base + 3);
        EXPECT_TRUE(text[0] == '\0' || std::strncmp(text, "text number ", 12) == 0);
    }
    stop = true;
    writer.join();
}

TEST(ModuleVersion, ReadsBuildNumberAndCompilerDate)
{
    struct Row
    {
        const char* name;
        const char* build;
        const char* date;
        const char* expectedName;
        int buildNumber;
        int year;
        int month;
        int day;
    };
    const Row rows[] = {
        {"ICEAgent", "$Version$", "Jun 21 2016", "ICEAgent", 0, 2016, 6, 21},
        {"A", "123", "Dec  1 2020", "A", 123, 2020, 12, 1},
        {"B", "$Rev: 45", "Jan 31 1999", "B", 45, 1999, 1, 31},
        {"0123456789012345678901234567890123456789", "", "jun 21 2016", "0123456789012345678901234567890", 0,
         2016, 13, 21},
        {nullptr, nullptr, nullptr, "", 0, 0, 13, 0},
    };
    for (const Row& row : rows) {
        const CModuleVersion version(row.name, 1, 2, 3, row.build, row.date);
        EXPECT_STREQ(version.name, row.expectedName);
        EXPECT_EQ(version.majorVersion, 1);
        EXPECT_EQ(version.minorVersion, 2);
        EXPECT_EQ(version.revision, 3);
        EXPECT_EQ(version.buildNumber, row.buildNumber) << row.expectedName;
        EXPECT_EQ(version.year, row.year) << row.expectedName;
        EXPECT_EQ(version.month, row.month) << row.expectedName;
        EXPECT_EQ(version.day, row.day) << row.expectedName;
    }
    PrintCapture capture(printLevelInfo);
    CModuleVersion("StunClient", 1, 1, 1, "0", "Jun 21 2016").print();
    EXPECT_TRUE(capture.contains("[*] StunClient 1.1.1.0 Built in 2016/ 6/21 [*]\n"));

    EXPECT_EQ(getAppBuildDate().year, 2000);
    setAppBuildDate("Feb  3 2021");
    EXPECT_EQ(getAppBuildDate().year, 2021);
    EXPECT_EQ(getAppBuildDate().month, 2);
    EXPECT_EQ(getAppBuildDate().day, 3);
    setAppBuildDate("Jan  1 2000");
}

TEST(Random, StaysWithinFifteenBits)
{
    int highest = 0;
    for (int i = 0; i < 10000; ++i) {
        const int value = crtRand15();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 0x7FFF);
        highest = std::max(highest, value);
    }
    EXPECT_GT(highest, 0x4000);
}

// These run in RelWithDebInfo too, where NDEBUG is defined: the assertions
// must end the process in every build type.
TEST(AssertDeathTest, AssertFailWritesTheLineAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(assertFail("x", "f", "file.cpp", 12), testing::KilledBySignal(SIGABRT),
                "\\*\\*\\*\\*\\* Internal Program Error - assertion \\(x\\) failed in f: file.cpp\\(12\\)\n"
                "x: ");
    EXPECT_EXIT(assertFailMessage("false", "unreachable!", "g", "p.cpp", 7), testing::KilledBySignal(SIGABRT),
                "assertion \\(false\\) failed in g: p.cpp\\(7\\): unreachable!\n");
    EXPECT_EXIT(custom_abort(), testing::KilledBySignal(SIGABRT), "");
}

TEST(AssertDeathTest, MacrosEndTheProcessInEveryBuildType)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int* missing = nullptr;
    EXPECT_EXIT(KORVEL_ASSERT(missing != nullptr), testing::KilledBySignal(SIGABRT),
                "assertion \\(missing != nullptr\\) failed in .*MacrosEndTheProcessInEveryBuildType");
    EXPECT_EXIT(KORVEL_ASSERT_MSG(missing, "no object"), testing::KilledBySignal(SIGABRT),
                "assertion \\(missing\\) failed in .*: no object\n");
    KORVEL_ASSERT(missing == nullptr);
}

TEST(AssertDeathTest, BadTimeFormatsAreAssertionFailures)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CTime::setFormatString("yyyy MM dd"), testing::KilledBySignal(SIGABRT),
                "assertion \\(0\\) failed");
    EXPECT_EXIT(CTime::setFormatString("dd-yyyy-MM"), testing::KilledBySignal(SIGABRT),
                "assertion \\(0\\) failed");
    char buffer[64];
    EXPECT_EXIT(CTime().format(buffer, sizeof buffer, "HH:mm", 2), testing::KilledBySignal(SIGABRT),
                "assertion \\(0\\) failed");
    EXPECT_EXIT(CTime().format(nullptr, 10, "yyyy-MM-dd", 0), testing::KilledBySignal(SIGABRT),
                "assertion \\(buf\\) failed");
}
