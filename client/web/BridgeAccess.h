#pragma once

#include <QString>
#include <QUrl>

// Who may call the page bridge. Every native command is reachable through
// native.query (files, programs, settings), so only the service's own pages
// may use it: the origin "https://" + the setting url/Domain, and the
// program's own local pages (files inside its folder, compiled-in resources).
// A frame of any other origin, also inside a service page, gets the empty
// answer and its call never reaches a window.
class QBridgeAccess
{
public:
    // The service's domain as the setting url/Domain holds it ("host" or
    // "host:port"). Fixed once per process, before any page can change the
    // setting: by the host after reading the settings, or else by the first
    // page window (QWebDialog) that is given them. A page that rewrites the
    // setting thus does not widen the access of the running program.
    static void SetServiceDomain(const QString& domain);
    static QString ServiceDomain();
    // The folder whose local pages may call; the program's folder unless set.
    static void SetLocalRoot(const QString& folder);
    static QString LocalRoot();

    // `origin` is the calling frame's security origin, `pageUrl` the address
    // of the page's main frame.
    static bool Allows(const QUrl& origin, const QUrl& pageUrl);
    static bool Allows(const QUrl& origin, const QUrl& pageUrl, const QString& serviceDomain,
                       const QString& localRoot);
};
