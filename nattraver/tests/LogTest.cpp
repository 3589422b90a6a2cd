#include "korvel/nattraver/Log.h"
#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Korvel::NATTraver {
namespace {

using Korvel::Testing::PrintCapture;

class LogEntry : public ::testing::Test
{
protected:
    void TearDown() override { setLogLevel(5); }
};

TEST_F(LogEntry, ThresholdDecidesAndLevelPicksThePrinter)
{
    struct Case
    {
        int threshold;
        int level;
        const char* word; // nullptr: nothing printed
    };
    const Case cases[] = {
        {5, 1, "error "}, {5, 2, "warn  "}, {5, 3, "info  "}, {5, 4, "trace "}, {5, 5, "debug "},
        {5, 6, nullptr},  {3, 4, nullptr},  {0, 1, nullptr},  {0, 0, "trace "}, {0, -3, "trace "},
        {9, 7, "trace "},
    };
    for (const Case& c : cases) {
        PrintCapture capture(Infra::printLevelDebug);
        setLogLevel(c.threshold);
        EXPECT_EQ(0, logPrint("/a/b/Source.cpp", 42, "fn", c.level, "value %d\n", 7));
        const std::string text = capture.text();
        if (c.word == nullptr) {
            EXPECT_EQ("", text) << "threshold " << c.threshold << " level " << c.level;
        } else {
            EXPECT_NE(std::string::npos, text.find(std::string(c.word))) << text;
            EXPECT_NE(std::string::npos, text.find("<Source.cpp:42>value 7\n")) << text;
            EXPECT_EQ(std::string::npos, text.find("fn")) << "the function name is not printed: " << text;
        }
    }
}

TEST_F(LogEntry, BaseNameIsTheLastComponentOfEitherSeparator)
{
    EXPECT_STREQ("Socket.cpp", logFileBaseName("src/net/Socket.cpp"));
    EXPECT_STREQ("Socket.cpp", logFileBaseName("C:\\work\\src/net\\Socket.cpp"));
    EXPECT_STREQ("Socket.cpp", logFileBaseName("C:/work\\net/Socket.cpp"));
    EXPECT_STREQ("Socket.cpp", logFileBaseName("Socket.cpp"));
    EXPECT_STREQ("", logFileBaseName("dir/"));
    EXPECT_EQ(7, setLogLevel(7));
    EXPECT_EQ(7, getLogLevel());
}

TEST_F(LogEntry, LongMessageIsCutNotOverrun)
{
    PrintCapture capture(Infra::printLevelDebug);
    const std::string longText(20000, 'x');
    EXPECT_EQ(0, logPrint("f.cpp", 1, "fn", 1, "%s", longText.c_str()));
    const std::string text = capture.text();
    const auto start = text.find("<f.cpp:1>");
    ASSERT_NE(std::string::npos, start);
    const std::size_t xs = text.find_first_not_of('x', start + 9) == std::string::npos
                               ? text.size() - start - 9
                               : text.find_first_not_of('x', start + 9) - start - 9;
    EXPECT_LE(xs, 10239u);
    EXPECT_GT(xs, 0u);
}

void writeMessages(int thread)
{
    const std::string body(300, static_cast<char>('a' + thread));
    for (int i = 0; i < 200; ++i) {
        logPrint("t.cpp", thread, "fn", 2, "[%d-%d]%s|\n", thread, i, body.c_str());
    }
}

TEST_F(LogEntry, ConcurrentMessagesStayIntact)
{
    PrintCapture capture(Infra::printLevelDebug);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back(writeMessages, t);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string text = capture.text();
    for (int t = 0; t < 8; ++t) {
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) {
            const std::string expected =
                "<t.cpp:" + std::to_string(t) + ">[" + std::to_string(t) + "-" + std::to_string(i) + "]" + body + "|\n";
            ASSERT_NE(std::string::npos, text.find(expected)) << "message " << t << "-" << i << " damaged";
        }
    }
}

} // namespace
} // namespace Korvel::NATTraver
