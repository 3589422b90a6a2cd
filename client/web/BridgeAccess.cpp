#include "BridgeAccess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString& serviceDomain()
{
    static QString value;
    return value;
}

QString& localRoot()
{
    static QString value;
    return value;
}

bool insideFolder(const QString& file, const QString& folder)
{
    if (file.isEmpty() || folder.isEmpty())
        return false;
    // Resolve links and "..": a page outside the folder must not pass by name.
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QString canonicalFile = QFileInfo(file).canonicalFilePath();
    if (canonicalFolder.isEmpty() || canonicalFile.isEmpty())
        return false;
    const QString prefix =
        canonicalFolder.endsWith(QLatin1Char('/')) ? canonicalFolder : canonicalFolder + QLatin1Char('/');
    return canonicalFile.startsWith(prefix);
}

} // namespace

void QBridgeAccess::SetServiceDomain(const QString& domain)
{
    serviceDomain() = domain.trimmed();
}

QString QBridgeAccess::ServiceDomain()
{
    return serviceDomain();
}

void QBridgeAccess::SetLocalRoot(const QString& folder)
{
    localRoot() = folder;
}

QString QBridgeAccess::LocalRoot()
{
    if (localRoot().isEmpty() && QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return localRoot();
}

bool QBridgeAccess::Allows(const QUrl& origin, const QUrl& pageUrl)
{
    return Allows(origin, pageUrl, ServiceDomain(), LocalRoot());
}

bool QBridgeAccess::Allows(const QUrl& origin, const QUrl& pageUrl, const QString& domain,
                           const QString& root)
{
    if (!origin.isValid())
        return false;
    const QString scheme = origin.scheme();
    if (scheme == QLatin1String("https")) {
        if (domain.trimmed().isEmpty())
            return false;
        const QUrl service(QStringLiteral("https://") + domain.trimmed(), QUrl::StrictMode);
        if (!service.isValid() || service.host().isEmpty() || !service.userInfo().isEmpty())
            return false;
        return origin.host() == service.host() && origin.port(443) == service.port(443);
    }
    if (scheme == QLatin1String("qrc"))
        return true;
    if (scheme == QLatin1String("file")) {
        // A file frame reports only "file://" as its origin; its page tells where it is.
        const QUrl page = pageUrl.isLocalFile() ? pageUrl : origin;
        return page.isLocalFile() && insideFolder(page.toLocalFile(), root);
    }
    return false;
}
