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

#include <csignal>
#include <cstring>
#include <string>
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
        QFile file(dir.filePath("xdg-open"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "printf '%s' \"$1\" > \"$0.arg.$$\"\n"
                   "env -0 > \"$0.env.$$\"\n"
                   "exec /bin/ls -1 /proc/self/fd > \"$0.fds.$$.tmp\"\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(dir.path()) + ':' + path);
    }

    void TearDown() override { qputenv("PATH", path); }

    // The runs' descriptor listings, once `count` runs have finished (ls
    // writes its short list in one go when it ends).
    QStringList Listings(int count)
    {
        QStringList listings;
        for (int i = 0; i < 500; ++i) {
            listings.clear();
            for (const QString& name :
                 QDir(dir.path()).entryList({"xdg-open.fds.*"}, QDir::Files, QDir::Name)) {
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
    std::vector<QList<QByteArray>> Environments()
    {
        std::vector<QList<QByteArray>> environments;
        for (const QString& name : QDir(dir.path()).entryList({"xdg-open.env.*"}, QDir::Files)) {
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

// The engine's variables as this test process was started with them, taken
// before main as the program takes its own.
struct EngineVariable
{
    const char* name;
    bool set;
    QByteArray value;
};
EngineVariable startValue(const char* name)
{
    return {name, qEnvironmentVariableIsSet(name), qgetenv(name)};
}
const EngineVariable g_startFlags = startValue("QTWEBENGINE_CHROMIUM_FLAGS");
const EngineVariable g_startSandboxOff = startValue("QTWEBENGINE_DISABLE_SANDBOX");

} // namespace

// The program sets the engine's switches (its page language, the background
// switches) and, as root, the sandbox switch for its own engine; a browser the
// opener starts, perhaps on the same engine, must not start with them, nor
// with a sandbox switch the program was started with. The rest of the
// environment reaches the opener as it is.
TEST_F(StandInOpener, TheOpenerGetsTheEnginesSwitchesAsStartedAndNeverTheSandboxSwitch)
{
    const QByteArray flags = qgetenv(g_startFlags.name);
    const QByteArray sandboxOff = qgetenv(g_startSandboxOff.name);
    const bool sandboxOffSet = qEnvironmentVariableIsSet(g_startSandboxOff.name);
    // What the program does to its own environment, and one of the user's.
    qputenv(g_startFlags.name, g_startFlags.value + " --lang=zh-CN --disable-background-timer-throttling");
    qputenv(g_startSandboxOff.name, g_startSandboxOff.value + "1");
    qputenv("KORVEL_OPENER_MARK", "kept");
    const bool opened = DesktopShell().Open(QUrl("https://svc.test/environment"));
    qputenv(g_startFlags.name, flags);
    if (sandboxOffSet)
        qputenv(g_startSandboxOff.name, sandboxOff);
    else
        qunsetenv(g_startSandboxOff.name);
    qunsetenv("KORVEL_OPENER_MARK");
    ASSERT_TRUE(opened);

    ASSERT_EQ(Listings(1).size(), 1);
    const std::vector<QList<QByteArray>> environments = Environments();
    ASSERT_EQ(environments.size(), 1u);
    const QList<QByteArray>& environment = environments[0];
    EXPECT_TRUE(environment.contains("KORVEL_OPENER_MARK=kept"));
    EXPECT_TRUE(environment.contains("PATH=" + qgetenv("PATH")));
    for (const EngineVariable& variable : {g_startFlags, g_startSandboxOff}) {
        std::vector<std::string> got;
        for (const QByteArray& entry : environment) {
            if (entry.startsWith(QByteArray(variable.name) + '='))
                got.push_back(entry.toStdString());
        }
        std::vector<std::string> expected;
        // The sandbox switch never reaches the user's browser.
        if (variable.set && qstrcmp(variable.name, g_startSandboxOff.name) != 0)
            expected.push_back((QByteArray(variable.name) + '=' + variable.value).toStdString());
        EXPECT_EQ(got, expected) << variable.name;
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
