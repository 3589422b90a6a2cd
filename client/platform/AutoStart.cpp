#include "platform/AutoStart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

XdgAutoStart::XdgAutoStart(QString autostartFolder, QString programPath)
    : folder(std::move(autostartFolder)), program(std::move(programPath))
{
}

QString XdgAutoStart::EntryPath() const
{
    const QString base = folder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                   QStringLiteral("/autostart")
                             : folder;
    return base + QStringLiteral("/Ovantis.desktop");
}

QString XdgAutoStart::EntryText(const QString& programPath)
{
    // Inside the double quotes of Exec, " ` $ and \ take a backslash; the
    // string rules of the file then double every backslash, and a field code
    // sign must be written twice.
    QString quoted;
    for (const QChar c : programPath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Ovantis\nExec=\"") + quoted +
           QStringLiteral("\"\nX-GNOME-Autostart-enabled=true\n");
}

QString XdgAutoStart::ProgramToStart(const QString& programFile, const QString& launcherFromProgramFolder)
{
    if (launcherFromProgramFolder.isEmpty())
        return programFile;
    // An installed program lives in a folder of its own and is started
    // through a link in the commands' folder; the entry names the link, which
    // stays the same across updates of the package.
    const QFileInfo program(programFile);
    const QString launcher = QDir::cleanPath(program.absoluteDir().filePath(launcherFromProgramFolder));
    const QString target = QFileInfo(launcher).canonicalFilePath();
    if (target.isEmpty() || target != program.canonicalFilePath())
        return programFile;
    return launcher;
}

bool XdgAutoStart::SetEnabled(bool on)
{
    const QString path = EntryPath();
    if (!on)
        return !QFile::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
#ifdef KORVEL_LAUNCHER_FROM_PROGRAM_DIR
    const QString launcher = QStringLiteral(KORVEL_LAUNCHER_FROM_PROGRAM_DIR);
#else
    const QString launcher;
#endif
    const QString target =
        program.isEmpty() ? ProgramToStart(QCoreApplication::applicationFilePath(), launcher) : program;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = EntryText(target).toUtf8();
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
