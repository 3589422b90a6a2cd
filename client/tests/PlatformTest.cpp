#include "platform/AutoStart.h"
#include "platform/DiskSpace.h"
#include "platform/ProcessLauncher.h"
#include "platform/RandomSource.h"
#include "platform/Shell.h"
#include "tests/PlatformFakes.h"
#include "windows/Tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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

TEST(Platform, HelperProgramsComeFromTheProgramFolder)
{
    DetachedProcessLauncher launcher("/opt/ovantis");
    EXPECT_EQ(launcher.Resolve("update"), QString("/opt/ovantis/update"));
    EXPECT_EQ(launcher.Resolve("/usr/bin/true"), QString("/usr/bin/true"));
    DetachedProcessLauncher beside;
    EXPECT_EQ(beside.Resolve("restart"), QCoreApplication::applicationDirPath() + "/restart");
    EXPECT_FALSE(DetachedProcessLauncher("/nonexistent-folder").StartDetached("update", {"x"}));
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
