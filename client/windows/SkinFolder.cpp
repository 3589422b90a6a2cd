#include "windows/SkinFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// GUI thread only.
QString& overriddenRoot()
{
    static QString root;
    return root;
}

QString& overriddenWritableRoot()
{
    static QString root;
    return root;
}

} // namespace

QString SkinFolder::Root()
{
    const QString root = overriddenRoot().isEmpty()
                             ? QCoreApplication::applicationDirPath() + QStringLiteral("/skin")
                             : overriddenRoot();
    // Kept in step with the root, so a style sheet set after a change finds
    // its pictures in the new folder.
    if (QDir::searchPaths(QStringLiteral("skin")) != QStringList{root})
        QDir::setSearchPaths(QStringLiteral("skin"), {root});
    return root;
}

QString SkinFolder::Path(const QString& name)
{
    return Root() + QLatin1Char('/') + name;
}

void SkinFolder::SetRoot(const QString& folder)
{
    overriddenRoot() = folder;
    Root();
}

QString SkinFolder::ReadText(const QString& name)
{
    QFile file(Path(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString SkinFolder::WritableRoot()
{
    QString root = overriddenWritableRoot();
    if (root.isEmpty()) {
        root = Root();
        if (!QFileInfo(root).isWritable())
            root = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                   QStringLiteral("/skin");
    }
    return root;
}

QString SkinFolder::WritablePath(const QString& name)
{
    const QString path = WritableRoot() + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    return path;
}

QString SkinFolder::Find(const QString& name)
{
    const QString written = WritableRoot() + QLatin1Char('/') + name;
    return QFileInfo::exists(written) ? written : Path(name);
}

void SkinFolder::SetWritableRoot(const QString& folder)
{
    overriddenWritableRoot() = folder;
}
