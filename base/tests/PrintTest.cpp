#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace Korvel::Infra;
using Korvel::Testing::PrintCapture;

namespace {

std::string tid()
{
    return "tid:" + std::to_string(currentThreadId()) + " ";
}

bool matches(const std::string& text, const std::string& pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A log file in a fresh temporary folder, forgotten again afterwards.
class LogFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/korvel-log-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        m_path = m_folder + "/out.log";
    }
    void TearDown() override
    {
        closeLogFile();
        const char* off[] = {"-logpath", ""};
        logfilter(2, off);
        const char* unlimited[] = {"-logsize", "0"};
        logfilter(2, unlimited);
        std::remove(m_path.c_str());
        rmdir(m_folder.c_str());
    }
    void usePath(const char* size)
    {
        const char* path[] = {"-logpath", m_path.c_str()};
        logfilter(2, path);
        if (size != nullptr) {
            const char* limit[] = {"-logsize", size};
            logfilter(2, limit);
        }
    }

    std::string m_folder;
    std::string m_path;
};

} // namespace

TEST(Print, LevelPrintersWriteTheExactPrefixAndFilterByLevel)
{
    PrintCapture capture;
    EXPECT_EQ(printInfo("hidden\n"), 0);
    EXPECT_EQ(printTrace("hidden\n"), 0);
    EXPECT_EQ(printDebug("hidden\n"), 0);
    EXPECT_TRUE(capture.fragments().empty());

    const int n = printWarn("abc %d\n", 5);
    ASSERT_EQ(capture.fragments().size(), 1u);
    const std::string line = capture.fragments()[0];
    EXPECT_EQ(n, static_cast<int>(line.size()));
    EXPECT_TRUE(matches(line, R"(\d\d:\d\d:\d\d\|\[\] warn  )" + tid() + "abc 5\n")) << line;
    printError("e\n");
    printFatal("f\n");
    EXPECT_TRUE(matches(capture.fragments()[1], R"(\d\d:\d\d:\d\d\|\[\] error )" + tid() + "e\n"));
    EXPECT_TRUE(matches(capture.fragments()[2], R"(\d\d:\d\d:\d\d\|\[\] fatal )" + tid() + "f\n"));

    setPrintLevel(printLevelDebug);
    capture.clear();
    printInfo("i\n");
    printTrace("t\n");
    printDebug("d\n");
    const std::vector<std::string> all = capture.fragments();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[0].find("|[] info  tid:"), std::string::npos);
    EXPECT_NE(all[1].find("|[] trace tid:"), std::string::npos);
    EXPECT_NE(all[2].find("|[] debug tid:"), std::string::npos);

    setPrintLevel(printLevelNone);
    capture.clear();
    EXPECT_EQ(printFatal("x\n"), 0);
    EXPECT_TRUE(capture.fragments().empty());
}

TEST(Print, OnlyTheFragmentThatStartsALineGetsThePrefix)
{
    PrintCapture capture;
    printWarn("abc");
    printError("def\n");
    printWarn("%s", "");
    printWarn("next\n");
    const std::vector<std::string> all = capture.fragments();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(matches(all[0], R"(\d\d:\d\d:\d\d\|\[\] warn  )" + tid() + "abc"));
    EXPECT_EQ(all[1], "def\n");
    EXPECT_TRUE(matches(all[2], R"(\d\d:\d\d:\d\d\|\[\] warn  )" + tid()))
        << "an empty message prints the prefix";
    EXPECT_EQ(all[3], "next\n") << "and leaves the line open";
}

TEST(Print, LineStateIsSharedByAllThreads)
{
    PrintCapture capture;
    printWarn("start ");
    std::thread([] { printWarn("other thread\n"); }).join();
    printWarn("new line\n");
    const std::vector<std::string> all = capture.fragments();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], "other thread\n");
    EXPECT_NE(all[2].find("|[] warn  "), std::string::npos);
}

TEST(Print, LongMessageIsCutAt8191CharactersAndEndsTheLine)
{
    PrintCapture capture;
    const std::string big(10000, 'x');
    const int n = printWarn("%s", big.c_str());
    EXPECT_EQ(n, 8191);
    ASSERT_EQ(capture.fragments().size(), 1u);
    EXPECT_EQ(capture.fragments()[0].size(), 8191u);
    printWarn("after\n");
    EXPECT_NE(capture.fragments()[1].find("|[] warn  "), std::string::npos);
}

TEST(Print, LeveledPrinterUsesTheLevelTableAndModule)
{
    PrintCapture capture(printLevelDebug);
    EXPECT_EQ(printLeveled(0, "net", "x\n"), 0);
    EXPECT_EQ(printLeveled(7, "net", "x\n"), 0);
    EXPECT_EQ(printLeveled(-1, "net", "x\n"), 0);
    EXPECT_TRUE(capture.fragments().empty());
    printLeveled(4, "net", "hello\n");
    printLeveled(3, "net", "w\n");
    ASSERT_EQ(capture.fragments().size(), 2u);
    EXPECT_TRUE(matches(capture.fragments()[0], R"(\d\d:\d\d:\d\d\|\[net\] info )" + tid() + "hello\n"));
    EXPECT_TRUE(matches(capture.fragments()[1], R"(\d\d:\d\d:\d\d\|\[net\] warn )" + tid() + "w\n"));
    setPrintLevel(printLevelWarn);
    EXPECT_EQ(printLeveled(4, "net", "x\n"), 0);
}

TEST(Print, LocatedPrinterShowsFileAndLineAndRejectsBadLevels)
{
    PrintCapture capture(printLevelDebug);
    EXPECT_EQ(printLocated(-3, "m", "a\\b\\c.cpp", "f", 12, nullptr, "x\n"), 0);
    EXPECT_EQ(printLocated(7, "m", "a\\b\\c.cpp", "f", 12, nullptr, "x\n"), 0);
    EXPECT_TRUE(capture.fragments().empty());
    printLocated(2, "m", "a\\b\\c.cpp", "f", 12, "1.0", "x\n");
    printLocated(2, "m", "a/b/c.cpp", "f", 12, nullptr, "y\n");
    printLocated(2, "m", "a\\b\\c.cpp", "f", 0, nullptr, "z\n");
    const std::vector<std::string> all = capture.fragments();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(matches(all[0], R"(\d\d:\d\d:\d\d\|\[m\] \[ver:\] error c\.cpp 12 )" + tid() + "x\n"))
        << all[0];
    EXPECT_NE(all[1].find("error a/b/c.cpp 12 tid:"), std::string::npos) << all[1];
    EXPECT_NE(all[2].find("] error tid:"), std::string::npos) << all[2];
}

TEST(Print, LogfilterSwitchesModulesThreadsAndTheLocatedPrinter)
{
    PrintCapture capture(printLevelDebug);
    const char* off[] = {"-logmodule", "off"};
    logfilter(2, off);
    EXPECT_EQ(printLocated(2, "m", "f.cpp", "f", 1, nullptr, "x\n"), 0);
    EXPECT_GT(printError("still\n"), 0);
    const char* moduleOff[] = {"-logmodule", "net", "OFF"};
    logfilter(3, moduleOff);
    EXPECT_EQ(printLocated(2, "net", "f.cpp", "f", 1, nullptr, "x\n"), 0);
    EXPECT_GT(printLocated(2, "tou", "f.cpp", "f", 1, nullptr, "x\n"), 0);
    const char* allOn[] = {"-logmodule", "on"};
    logfilter(2, allOn);
    EXPECT_GT(printLocated(2, "net", "f.cpp", "f", 1, nullptr, "x\n"), 0);

    const char* noThread[] = {"-logthread", "off"};
    logfilter(2, noThread);
    capture.clear();
    printWarn("w\n");
    EXPECT_EQ(capture.fragments()[0].find("tid:"), std::string::npos);
    const char* thread[] = {"-logthread", "On"};
    logfilter(2, thread);

    const char* level[] = {"-loglevel", "2"};
    logfilter(2, level);
    EXPECT_EQ(getPrintLevel(), 2);

    testing::internal::CaptureStdout();
    const char* help[] = {"-h"};
    logfilter(1, help);
    logfilter(0, nullptr);
    const std::string usage = testing::internal::GetCapturedStdout();
    EXPECT_EQ(usage.find("logfilter command usage:\n"), 0u);
    EXPECT_NE(usage.find("logfiter -logsize [logsize] #log file max size limited to logsize Kbytes\n"),
              std::string::npos);
    EXPECT_EQ(usage.size() % 2, 0u) << "printed twice";
}

TEST(Print, PrintProcsAttachOnceAndSeeEveryFragment)
{
    PrintCapture capture;
    PrintCapture* second = &capture;
    std::vector<std::string> seen;
    struct Collector
    {
        std::vector<std::string>* into;
        void take(const char* text) { into->push_back(text); }
    } collector{&seen};
    const PrintProc proc(&Collector::take, &collector);
    EXPECT_TRUE(attachPrintProc(proc));
    EXPECT_FALSE(attachPrintProc(proc));
    printWarn("one\n");
    EXPECT_TRUE(detachPrintProc(proc));
    EXPECT_FALSE(detachPrintProc(proc));
    printWarn("two\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], second->fragments()[0]);
}

// A proc may detach itself and attach others while it is being called (the
// list may grow into new storage meanwhile); every proc attached when the
// fragment came sees it, and the newcomers see the fragments after it.
TEST(Print, ProcsMayChangeTheProcListWhileBeingCalled)
{
    PrintCapture capture;
    struct Proc
    {
        std::vector<std::string> seen;
        std::vector<Proc>* recruits = nullptr;
        PrintProc self() { return PrintProc(&Proc::take, this); }
        void take(const char* text)
        {
            seen.push_back(text);
            if (recruits != nullptr) {
                detachPrintProc(self());
                for (Proc& recruit : *recruits) {
                    attachPrintProc(recruit.self());
                }
                recruits = nullptr;
            }
        }
    };
    std::vector<Proc> recruits(16);
    Proc leaving, staying;
    leaving.recruits = &recruits;
    ASSERT_TRUE(attachPrintProc(leaving.self()));
    ASSERT_TRUE(attachPrintProc(staying.self()));
    printWarn("one\n");
    printWarn("two\n");
    EXPECT_EQ(leaving.seen.size(), 1u);
    EXPECT_EQ(staying.seen.size(), 2u);
    for (Proc& recruit : recruits) {
        EXPECT_EQ(recruit.seen.size(), 1u);
        EXPECT_TRUE(detachPrintProc(recruit.self()));
    }
    EXPECT_TRUE(detachPrintProc(staying.self()));
    EXPECT_FALSE(detachPrintProc(leaving.self()));
}

TEST(Print, StandardOutputGetsTheTextWithoutColourCodesWhenNotATerminal)
{
    if (isatty(STDOUT_FILENO)) {
        GTEST_SKIP() << "standard output is a terminal";
    }
    resetPrintLine();
    testing::internal::CaptureStdout();
    printWarn("plain\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("|[] warn  "), std::string::npos);
    EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST(Print, HexDumpPrintsRowsWithinTheBuffer)
{
    PrintCapture capture(printLevelTrace);
    // Exactly 20 bytes on the heap: a read past them is caught by the address sanitizer.
    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>('A' + i);
    }
    bytes[1] = 0x01;
    printHexDump(bytes.data(), static_cast<int>(bytes.size()));
    const std::string all = capture.text();
    EXPECT_NE(all.find(": 41 01 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A.CDEFGHIJKLMNOP\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(": 51 52 53 54 " + std::string(12 * 3, ' ') + "  QRST\n"), std::string::npos) << all;
    // The first row is followed by one empty line.
    const std::vector<std::string> fragments = capture.fragments();
    EXPECT_TRUE(std::regex_match(fragments[1 + 16 + 1 + 16 + 1],
                                 std::regex(R"(\d\d:\d\d:\d\d\|\[\] trace tid:\d+ \n)")));
    EXPECT_EQ(fragments.size(), (1u + 16 + 1 + 16 + 1 + 1) + (1 + 16 + 1 + 4 + 1)) << all;
    setPrintLevel(printLevelWarn);
    capture.clear();
    printHexDump(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_TRUE(capture.fragments().empty());
}

TEST(Print, FormatModuleTagCutsTheName)
{
    char buffer[32] = {};
    EXPECT_EQ(formatModuleTag("network", buffer, 3), 6);
    EXPECT_EQ(std::string(buffer, 6), "[net] ");
    EXPECT_EQ(formatModuleTag("ab", buffer, 10), 5);
    EXPECT_EQ(std::string(buffer, 5), "[ab] ");
}

TEST_F(LogFileTest, WithoutALimitTheFileKeepsEveryFragment)
{
    PrintCapture capture;
    usePath(nullptr);
    printWarn("first\n");
    printWarn("second\n");
    closeLogFile();
    const std::string text = fileText(m_path);
    EXPECT_NE(text.find("first\n"), std::string::npos);
    EXPECT_NE(text.find("second\n"), std::string::npos);
    EXPECT_EQ(text, capture.text());
}

// The descriptor of the open log file, -1 when none is open on the path.
int openDescriptorOf(const std::string& path)
{
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) {
            return fd;
        }
    }
    return -1;
}

// The processes the application starts (restart, update) must not inherit
// the log file, whether it was opened to append or emptied at its limit.
TEST_F(LogFileTest, LogFileIsNotInheritedByStartedPrograms)
{
    PrintCapture capture;
    usePath("1");
    printWarn("%s\n", std::string(600, 'a').c_str());
    int fd = openDescriptorOf(m_path);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "appending";
    printWarn("%s\n", std::string(600, 'b').c_str());
    printWarn("after the limit\n");
    fd = openDescriptorOf(m_path);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "emptied and reopened";
    closeLogFile();
    EXPECT_EQ(openDescriptorOf(m_path), -1);
}

TEST_F(LogFileTest, FileIsEmptiedOnceItReachesTheSizeLimit)
{
    PrintCapture capture;
    usePath("1");
    const std::string chunk(300, 'a');
    for (int i = 0; i < 4; ++i) {
        printWarn("%s\n", chunk.c_str());
    }
    closeLogFile();
    EXPECT_GE(fileText(m_path).size(), 1024u);
    printWarn("fresh\n");
    closeLogFile();
    const std::string text = fileText(m_path);
    EXPECT_LT(text.size(), 100u);
    EXPECT_NE(text.find("fresh\n"), std::string::npos);
}

TEST(Print, ConcurrentPrintersKeepEachFragmentWhole)
{
    PrintCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                printWarn("thread %d line %d\n", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> all = capture.fragments();
    ASSERT_EQ(all.size(), 800u);
    const std::regex whole(R"(\d\d:\d\d:\d\d\|\[\] warn  tid:\d+ thread \d line \d+\n)");
    for (const std::string& fragment : all) {
        EXPECT_TRUE(std::regex_match(fragment, whole)) << fragment;
    }
}

TEST_F(LogFileTest, ChangesOfProcsAndLogFileWhilePrintingLoseNoFragment)
{
    PrintCapture capture;
    const std::string otherPath = m_folder + "/other.log";
    std::atomic<int> procCalls{0};
    struct Counter
    {
        std::atomic<int>* calls;
        void take(const char*) { ++*calls; }
    } counter{&procCalls};
    const PrintProc proc(&Counter::take, &counter);

    usePath(nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 3; ++t) {
        printers.emplace_back([t] {
            for (int i = 0; i < 400; ++i) {
                printWarn("printer %d line %d\n", t, i);
            }
        });
    }
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            attachPrintProc(proc);
            const char* path[] = {"-logpath", (i % 2 == 0 ? otherPath : m_path).c_str()};
            logfilter(2, path);
            detachPrintProc(proc);
            if (i % 7 == 0) {
                closeLogFile();
            }
        }
    });
    for (std::thread& printer : printers) {
        printer.join();
    }
    done = true;
    changer.join();
    closeLogFile();

    size_t printed = 0;
    for (const std::string& fragment : capture.fragments()) {
        printed += fragment.size();
    }
    EXPECT_EQ(capture.fragments().size(), 1200u);
    // Every fragment went whole into exactly one of the two files.
    EXPECT_EQ(fileText(m_path).size() + fileText(otherPath).size(), printed);
    EXPECT_LE(procCalls.load(), 1200);
    std::remove(otherPath.c_str());
}
