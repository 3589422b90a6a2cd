#pragma once

#include <QString>
#include <QUrl>

// Hands a URL, file or folder to the desktop, as the shell's "open" and
// "explore" verbs did.
class IShell
{
public:
    virtual ~IShell() = default;
    // False when the desktop refused (no handler, bad URL).
    virtual bool Open(const QUrl& url) = 0;
    virtual bool Explore(const QString& folder) = 0;
};

class DesktopShell : public IShell
{
public:
    bool Open(const QUrl& url) override;
    bool Explore(const QString& folder) override;
};
