#pragma once

#include "platform/StartEnvironment.h"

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

// The desktop's opener program ("xdg-open", found along PATH) gets the URL as
// its one argument, started like the helper programs: detached, without a
// shell, with no descriptor of this process but the standard ones, and with
// the web engine's variables as the program was started with them
// (`startVariables`), less every switch that turns a sandbox off.
class DesktopShell : public IShell
{
public:
    explicit DesktopShell(const StartEnvironment& startVariables = StartEnvironment::AtStart());
    bool Open(const QUrl& url) override;
    bool Explore(const QString& folder) override;

private:
    bool Hand(const QUrl& url) const;

    StartEnvironment openerVariables;
};
