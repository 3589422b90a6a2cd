#include "platform/ProcessLauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

DetachedProcessLauncher::DetachedProcessLauncher(QString programFolder) : folder(std::move(programFolder)) {}

QString DetachedProcessLauncher::Resolve(const QString& program) const
{
    if (QDir::isAbsolutePath(program))
        return program;
    const QString base = folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
    return QDir(base).filePath(program);
}

bool DetachedProcessLauncher::StartDetached(const QString& program, const QStringList& arguments)
{
    return QProcess::startDetached(Resolve(program), arguments);
}
