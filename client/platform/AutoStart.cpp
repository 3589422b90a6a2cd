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

bool XdgAutoStart::SetEnabled(bool on)
{
    const QString path = EntryPath();
    if (!on)
        return !QFile::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QString target = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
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
