#include "platform/AutoStart.h"
#include "platform/DiskSpace.h"
#include "platform/ProcessLauncher.h"
#include "platform/RandomSource.h"
#include "platform/Shell.h"
#include "platform/StartEnvironment.h"
#include "tests/PlatformFakes.h"
#include "windows/Tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Readable in a failure's message.
template <typename List> std::vector<std::string> texts(const List& entries)
{
    std::vector<std::string> result;
    for (const QByteArray& entry : entries)
        result.push_back(entry.toStdString());
    return result;
}

} // namespace

TEST(Platform, AutoStartEntryIsOneQuotedDesktopFile)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("autostart");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile(folder + "/other.desktop").open(QIODevice::WriteOnly));
    XdgAutoStart entry(folder, "/opt/Ovantis 2/bin/Ovantis");
    ASSERT_TRUE(entry.SetEnabled(true));
    EXPECT_EQ(entry.EntryPath(), folder + "/Ovantis.desktop");
    EXPECT_EQ(readAll(entry.EntryPath()), QByteArray("[Desktop Entry]\nType=Application\nName=Ovantis\n"
                                                     "Exec=\"/opt/Ovantis 2/bin/Ovantis\"\n"
                                                     "X-GNOME-Autostart-enabled=true\n"));
    ASSERT_TRUE(entry.SetEnabled(false));
    EXPECT_FALSE(QFile::exists(entry.EntryPath()));
    EXPECT_TRUE(QFile::exists(folder + "/other.desktop"));
    EXPECT_TRUE(entry.SetEnabled(false));
    // Quoting of the characters the Exec rules reserve.
    EXPECT_TRUE(
        XdgAutoStart::EntryText("/a\"b`c$d\\e%f").contains("Exec=\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\"\n"));
}

// A fresh home has no ~/.config/autostart, nor perhaps ~/.config.
TEST(Platform, AutoStartEntryMakesTheFoldersAFreshHomeLacks)
{
    QTemporaryDir home;
    const QString folder = home.filePath(".config/autostart");
    XdgAutoStart entry(folder, "/usr/bin/ovantis");
    EXPECT_TRUE(entry.SetEnabled(false));
    EXPECT_FALSE(QFileInfo::exists(home.filePath(".config")));
    ASSERT_TRUE(entry.SetEnabled(true));
    EXPECT_TRUE(readAll(folder + "/Ovantis.desktop").contains("Exec=\"/usr/bin/ovantis\"\n"));
}

TEST(Platform, AutoStartNamesTheInstalledCommandOnlyWhenItLeadsToThisProgram)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("lib/ovantis/Ovantis");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("lib/ovantis")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("bin")));
    ASSERT_TRUE(QFile(program).open(QIODevice::WriteOnly));
    const QString other = dir.filePath("lib/ovantis/Other");
    ASSERT_TRUE(QFile(other).open(QIODevice::WriteOnly));

    // Not installed (no link), installed (link to this program), and a
    // command of the same name that starts something else.
    EXPECT_EQ(XdgAutoStart::ProgramToStart(program, "../../bin/ovantis"), program);
    ASSERT_TRUE(QFile::link("../lib/ovantis/Ovantis", dir.filePath("bin/ovantis")));
    EXPECT_EQ(XdgAutoStart::ProgramToStart(program, "../../bin/ovantis"), dir.filePath("bin/ovantis"));
    EXPECT_EQ(XdgAutoStart::ProgramToStart(program, QString()), program);
    EXPECT_EQ(XdgAutoStart::ProgramToStart(other, "../../bin/ovantis"), other);
}

TEST(Platform, HelperProgramsComeFromTheProgramFolder)
{
    DetachedProcessLauncher launcher("/opt/ovantis");
    EXPECT_EQ(launcher.Resolve("update"), QString("/opt/ovantis/update"));
    EXPECT_EQ(launcher.Resolve("/usr/bin/true"), QString("/usr/bin/true"));
    DetachedProcessLauncher beside;
    EXPECT_EQ(beside.Resolve("restart"), QCoreApplication::applicationDirPath() + "/restart");
    EXPECT_FALSE(DetachedProcessLauncher("/nonexistent-folder").StartDetached("update", {"x"}));
}

// The web engine's helper processes end when their sockets to the program
// close; a helper that inherited a copy (the restart helper, and the next
// program it starts) kept them alive. A helper gets standard input, output
// and error only.
TEST(Platform, HelpersInheritNoDescriptorsButTheStandardOnes)
{
    int open[2];
    ASSERT_EQ(::pipe(open), 0); // inheritable, as the engine's sockets are
    // A helper that opens nothing itself, found by its unusual argument.
    const QString seconds = QStringLiteral("%1.%2").arg(30 + ::getpid() % 50).arg(::getpid());
    ASSERT_TRUE(DetachedProcessLauncher().StartDetached("/bin/sleep", {seconds}));
    ::close(open[0]);
    ::close(open[1]);
    const QByteArray cmdline = "/bin/sleep" + QByteArray(1, '\0') + seconds.toLatin1() + QByteArray(1, '\0');
    QString helper;
    for (int i = 0; i < 500 && helper.isEmpty(); ++i) {
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
            if (readAll("/proc/" + pid + "/cmdline") == cmdline)
                helper = pid;
        }
        if (helper.isEmpty())
            QThread::msleep(10);
    }
    ASSERT_FALSE(helper.isEmpty());
    // Found by its command line, the helper may still be starting: its loader
    // and its locale set-up open and close files of their own. What it
    // inherited stays open for good, so the listing is read until it shows
    // the standard three or the helper has had ample time to settle.
    QStringList fds;
    for (int i = 0; i < 300; ++i) {
        fds = QDir("/proc/" + helper + "/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name);
        if (fds == QStringList({"0", "1", "2"}))
            break;
        QThread::msleep(10);
    }
    ::kill(helper.toInt(), SIGTERM);
    EXPECT_EQ(fds, QStringList({"0", "1", "2"})) << fds.join(' ').toStdString();
}

// A stand-in for the desktop's opener, first on PATH while the fixture lives:
// each run notes its argument and its environment, then the program it
// becomes lists its own open descriptors (3 is that listing).
class StandInOpener : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        WriteStandIn("xdg-open");
        qputenv("PATH", QFile::encodeName(dir.path()) + ':' + path);
    }

    // A program in the fixture's folder that notes each run as the opener
    // does: a helper ("restart") is watched the same way.
    void WriteStandIn(const QString& name)
    {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "printf '%s' \"$1\" > \"$0.arg.$$\"\n"
                   "env -0 > \"$0.env.$$\"\n"
                   "exec /bin/ls -1 /proc/self/fd > \"$0.fds.$$.tmp\"\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void TearDown() override { qputenv("PATH", path); }

    // The runs' descriptor listings, once `count` runs have finished (ls
    // writes its short list in one go when it ends).
    QStringList Listings(int count, const QString& program = "xdg-open")
    {
        QStringList listings;
        for (int i = 0; i < 500; ++i) {
            listings.clear();
            for (const QString& name :
                 QDir(dir.path()).entryList({program + ".fds.*"}, QDir::Files, QDir::Name)) {
                const QByteArray text = readAll(dir.filePath(name));
                if (!text.isEmpty())
                    listings << QString::fromLatin1(text);
            }
            if (listings.size() >= count)
                break;
            QThread::msleep(10);
        }
        return listings;
    }

    QStringList Arguments()
    {
        QStringList arguments;
        for (const QString& name : QDir(dir.path()).entryList({"xdg-open.arg.*"}, QDir::Files))
            arguments << QString::fromUtf8(readAll(dir.filePath(name)));
        arguments.sort();
        return arguments;
    }

    // Each run's environment, as NAME=value entries.
    std::vector<QList<QByteArray>> Environments(const QString& program = "xdg-open")
    {
        std::vector<QList<QByteArray>> environments;
        for (const QString& name : QDir(dir.path()).entryList({program + ".env.*"}, QDir::Files)) {
            QList<QByteArray> entries = readAll(dir.filePath(name)).split('\0');
            entries.removeAll(QByteArray());
            environments.push_back(entries);
        }
        return environments;
    }

    QTemporaryDir dir;
    const QByteArray path = qgetenv("PATH");
};

// The desktop's opener is started the same way: a browser or file manager
// that a page opens must not hold the engine's sockets for its whole run.
TEST_F(StandInOpener, OpenedUrlsAndFoldersInheritNoDescriptorsButTheStandardOnes)
{
    // Inheritable, as the engine's sockets and shared memory are.
    int open[2];
    ASSERT_EQ(::pipe(open), 0);
    const int high = ::dup2(open[0], 251);
    ASSERT_EQ(high, 251);

    DesktopShell shell;
    const QString folder = dir.filePath("pictures of mine");
    ASSERT_TRUE(QDir().mkpath(folder));
    const bool opened = shell.Open(QUrl("https://svc.test/page?a=1"));
    const bool explored = shell.Explore(folder);
    ::close(open[0]);
    ::close(open[1]);
    ::close(high);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(explored);

    const QStringList listings = Listings(2);
    ASSERT_EQ(listings.size(), 2);
    for (const QString& listing : listings)
        EXPECT_EQ(listing.toStdString(), "0\n1\n2\n3\n");
    EXPECT_EQ(Arguments(), QStringList({QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded),
                                        QString("https://svc.test/page?a=1")}));
}

// A page's address that begins with '-' would be read as one of the opener's
// options ("--help", "--manual"), not as something to open.
TEST_F(StandInOpener, AnAddressThatReadsAsAnOptionNeverReachesTheOpener)
{
    DesktopShell shell;
    for (const char* address : {"--help", "-v", "--manual", "-"})
        EXPECT_FALSE(shell.Open(QUrl(address))) << address;
    // Runs after the refused ones, so their runs (were there any) have begun
    // by the time this one has ended.
    ASSERT_TRUE(shell.Open(QUrl("https://svc.test/after")));
    ASSERT_EQ(Listings(1).size(), 1);
    QThread::msleep(200);
    EXPECT_EQ(Arguments(), QStringList({"https://svc.test/after"}));
}

namespace {

const char kFlags[] = "QTWEBENGINE_CHROMIUM_FLAGS";
const char kSandboxOff[] = "QTWEBENGINE_DISABLE_SANDBOX";

// The engine's variables among a run's environment entries.
std::vector<std::string> engineEntries(const QList<QByteArray>& environment)
{
    std::vector<std::string> entries;
    for (const QByteArray& entry : environment) {
        if (entry.startsWith(QByteArray(kFlags) + '=') || entry.startsWith(QByteArray(kSandboxOff) + '='))
            entries.push_back(entry.toStdString());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

// Started as root the way the manual says, with both forms of the sandbox
// switch among flags of the user's own. The program then changes the
// engine's variables for its own engine (its page language, the background
// switches). A browser the opener starts, perhaps on the same engine, gets
// neither sandbox-off form and not the program's changes, but the user's
// other flags; the restart helper starts the program again, which needs both
// forms as root. The rest of the environment reaches both as it is.
TEST_F(StandInOpener, TheOpenerGetsNoSandboxOffSwitchWhileTheHelpersKeepBoth)
{
    WriteStandIn("restart");
    const StartEnvironment asStarted = StartEnvironment::From(
        {"HOME=/root", QByteArray(kSandboxOff) + "=1",
         QByteArray(kFlags) + "=--disable-gpu --no-sandbox --proxy-server=127.0.0.1:3128"});
    const bool flagsSet = qEnvironmentVariableIsSet(kFlags);
    const QByteArray flags = qgetenv(kFlags);
    const bool sandboxOffSet = qEnvironmentVariableIsSet(kSandboxOff);
    const QByteArray sandboxOff = qgetenv(kSandboxOff);
    qputenv(kFlags, "--disable-gpu --no-sandbox --proxy-server=127.0.0.1:3128 --lang=zh-CN "
                    "--disable-background-timer-throttling");
    qputenv(kSandboxOff, "1");
    qputenv("KORVEL_OPENER_MARK", "kept");
    const bool opened = DesktopShell(asStarted).Open(QUrl("https://svc.test/environment"));
    const bool restarted = DetachedProcessLauncher(dir.path(), asStarted).StartDetached("restart", {});
    for (const auto& [name, set, value] :
         {std::tuple(kFlags, flagsSet, flags), std::tuple(kSandboxOff, sandboxOffSet, sandboxOff)}) {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    qunsetenv("KORVEL_OPENER_MARK");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(restarted);

    ASSERT_EQ(Listings(1).size(), 1);
    ASSERT_EQ(Listings(1, "restart").size(), 1);
    const std::vector<QList<QByteArray>> opener = Environments();
    const std::vector<QList<QByteArray>> helper = Environments("restart");
    ASSERT_EQ(opener.size(), 1u);
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_EQ(
        engineEntries(opener[0]),
        std::vector<std::string>({"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --proxy-server=127.0.0.1:3128"}));
    EXPECT_EQ(engineEntries(helper[0]),
              std::vector<std::string>(
                  {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox --proxy-server=127.0.0.1:3128",
                   "QTWEBENGINE_DISABLE_SANDBOX=1"}));
    for (const QList<QByteArray>& environment : {opener[0], helper[0]}) {
        EXPECT_TRUE(environment.contains("KORVEL_OPENER_MARK=kept"));
        EXPECT_TRUE(environment.contains("PATH=" + qgetenv("PATH")));
    }
}

// The opener's record: every form in which the engine reads a sandbox-off
// switch goes, every other word stays as written, and the flags variable goes
// only when nothing else was in it.
TEST(Platform, TheOpenersRecordLosesEverySandboxOffFormAndKeepsTheOtherFlags)
{
    const struct
    {
        std::vector<QByteArray> atStart;
        std::vector<QByteArray> opener;
    } cases[] = {
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox --lang=en", "QTWEBENGINE_DISABLE_SANDBOX=1"},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --lang=en"}},
        // The variable counts for being set at all.
        {{"QTWEBENGINE_DISABLE_SANDBOX="}, {}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=-no-sandbox --no-sandbox=1 \"--no-sandbox\" --disable-gpu"},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--disable-setuid-sandbox --disable-seccomp-filter-sandbox "
          "--disable-namespace-sandbox --no-zygote-sandbox --disable-gpu-sandbox --single-process "
          "--in-process-gpu --lang=en"},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--lang=en"}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=  --no-sandbox  "}, {}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--user-agent=\"a b\"  --no-sandbox"},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--user-agent=\"a b\""}},
        // An empty word is a word where a blank ends it; left last, it keeps a
        // blank after it, without which the engine would not read it. One at
        // the very end the engine never read.
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--x \"\" --no-sandbox"}, {"QTWEBENGINE_CHROMIUM_FLAGS=--x \"\" "}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=\"\"  --no-sandbox \"\" --x"},
         {"QTWEBENGINE_CHROMIUM_FLAGS=\"\" \"\" --x"}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox \"\""}, {}},
        // Words the engine does not read as a sandbox-off switch, as they were.
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--no-sandboxing  --NO-SANDBOX --user-agent=\"x --no-sandbox\""},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--no-sandboxing  --NO-SANDBOX --user-agent=\"x --no-sandbox\""}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS="}, {"QTWEBENGINE_CHROMIUM_FLAGS="}},
        {{"HOME=/root"}, {}},
    };
    for (const auto& c : cases) {
        const StartEnvironment recorded = StartEnvironment::From(c.atStart);
        EXPECT_EQ(texts(recorded.WithoutSandboxOff().Apply({})), texts(c.opener))
            << "at start: " << testing::PrintToString(texts(c.atStart));
        // The helpers' record is the start's own.
        std::vector<QByteArray> engine;
        for (const QByteArray& entry : c.atStart) {
            if (entry.startsWith("QTWEBENGINE_"))
                engine.push_back(entry);
        }
        EXPECT_EQ(texts(recorded.Apply({})), texts(engine));
    }
}

// Whether the variables were set at the start decides: the start's value, or
// none at all.
TEST(Platform, AChildGetsTheEnginesVariablesAsRecordedAndTheRestAsItIs)
{
    const struct
    {
        std::vector<QByteArray> atStart;
        std::vector<QByteArray> now;
        std::vector<QByteArray> child;
    } cases[] = {
        {{"HOME=/h"},
         {"HOME=/h", "QTWEBENGINE_CHROMIUM_FLAGS=--lang=zh-CN", "QTWEBENGINE_DISABLE_SANDBOX=1", "X=2"},
         {"HOME=/h", "X=2"}},
        {{"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", "QTWEBENGINE_DISABLE_SANDBOX="},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --lang=zh-CN", "QTWEBENGINE_DISABLE_SANDBOX=1"},
         {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", "QTWEBENGINE_DISABLE_SANDBOX="}},
        // Only the whole name counts.
        {{"QTWEBENGINE_CHROMIUM_FLAGS_OLD=a"},
         {"QTWEBENGINE_CHROMIUM_FLAGS_OLD=b", "QTWEBENGINE_CHROMIUM_FLAGS=--lang=zh-CN"},
         {"QTWEBENGINE_CHROMIUM_FLAGS_OLD=b"}},
        {{"QTWEBENGINE_DISABLE_SANDBOX=1"}, {}, {"QTWEBENGINE_DISABLE_SANDBOX=1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(StartEnvironment::From(c.atStart).Apply(c.now)), texts(c.child))
            << "at start: " << testing::PrintToString(texts(c.atStart));
    }
}

TEST(Platform, SystemServicesAnswerWithoutTheDesktop)
{
    QTemporaryDir dir;
    StorageDiskSpace disk;
    quint64 free = 0;
    EXPECT_TRUE(disk.FreeBytes(dir.path(), free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(disk.FreeBytes(dir.filePath("no/such/drive"), free));
    EXPECT_EQ(free, 0u);

    SystemRandomSource random;
    unsigned char a[64] = {0};
    unsigned char b[64] = {0};
    ASSERT_TRUE(random.Fill(a, sizeof a));
    ASSERT_TRUE(random.Fill(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    // Only URLs that mean something reach the desktop.
    DesktopShell shell;
    EXPECT_FALSE(shell.Open(QUrl()));
    EXPECT_FALSE(shell.Open(QUrl("http://[broken")));
}

TEST(Tools, AutoStartUpdateAndFoldersGoThroughThePlatform)
{
    ScopedPlatformFakes fakes;
    QTools tools;
    EXPECT_EQ(tools.GetAppDir(), QCoreApplication::applicationDirPath());
    EXPECT_TRUE(tools.SetAutoStart(true));
    EXPECT_TRUE(tools.SetAutoStart(false));
    EXPECT_EQ(fakes.autoStart.calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(tools.UpdateApp("{\"version\":\"2\"}"));
    EXPECT_EQ(fakes.launcher.programs, QStringList({"update"}));
    EXPECT_EQ(fakes.launcher.argumentLists[0], QStringList({"{\"version\":\"2\"}"}));
    QTemporaryDir dir;
    EXPECT_TRUE(QTools::IsDir(dir.path()));
    EXPECT_FALSE(QTools::IsDir(dir.filePath("missing")));
    // Never the loopback's all-zero address.
    EXPECT_NE(tools.GetMacAddress(), QString("00:00:00:00:00:00"));
}
