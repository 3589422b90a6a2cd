#include "app/ProgramIdentity.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <gtest/gtest.h>

// KORVEL_DESKTOP_ENTRY: the desktop entry the install ships, from the build.

namespace {

// The value of `key` in the entry's main group.
QString entryValue(const QString& path, const QByteArray& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    bool mainGroup = false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith('['))
            mainGroup = line.trimmed() == "[Desktop Entry]";
        else if (mainGroup && line.startsWith(key + '='))
            return QString::fromUtf8(line.mid(key.size() + 1).trimmed());
    }
    return QString();
}

} // namespace

// The desktop finds the entry of the program's windows (its icon and name in
// the task bar and the window list) by the name the toolkit is given, which
// must be the installed entry's file name without ".desktop", and on X11 by
// the window class, which is the application's name.
TEST(ProgramIdentity, TheToolkitIsGivenTheNamesOfTheDesktopEntryTheInstallShips)
{
    const QFileInfo entry(QStringLiteral(KORVEL_DESKTOP_ENTRY));
    ASSERT_TRUE(entry.isFile()) << KORVEL_DESKTOP_ENTRY;
    ASSERT_EQ(entry.suffix(), QString("desktop"));

    const QString application = QCoreApplication::applicationName();
    const QString organisation = QCoreApplication::organizationName();
    const QString desktopFile = QGuiApplication::desktopFileName();
    ProgramIdentity::Apply();
    const QString givenDesktopFile = QGuiApplication::desktopFileName();
    const QString givenApplication = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(application);
    QCoreApplication::setOrganizationName(organisation);
    QGuiApplication::setDesktopFileName(desktopFile);

    EXPECT_EQ(givenDesktopFile.toStdString(), entry.completeBaseName().toStdString());
    EXPECT_EQ(givenApplication.toStdString(), entryValue(entry.filePath(), "StartupWMClass").toStdString());
}
