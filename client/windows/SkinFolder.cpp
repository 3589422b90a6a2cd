#include "windows/SkinFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

// GUI thread only.
QString& overriddenRoot()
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
