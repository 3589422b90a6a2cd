#include "platform/Shell.h"
#include "platform/ProcessLauncher.h"

#include <QStandardPaths>

DesktopShell::DesktopShell(const StartEnvironment& startVariables)
    : openerVariables(startVariables.WithoutSandboxOff())
{
}

bool DesktopShell::Open(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty())
        return false;
    return Hand(url);
}

bool DesktopShell::Explore(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    return Hand(QUrl::fromLocalFile(folder));
}

bool DesktopShell::Hand(const QUrl& url) const
{
    // The encoded form holds no blanks or quotes; one that begins with '-'
    // would be read as an option of the opener, not as something to open.
    const QString target = QString::fromLatin1(url.toEncoded());
    if (target.startsWith(QLatin1Char('-')))
        return false;
    // Through the helpers' launcher: an opener started the usual way would
    // hold copies of the web engine's sockets and shared memory, and keep the
    // engine's processes alive for as long as the program it opens runs.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty())
        return false;
    // The opener leads to the user's browser, which keeps its sandbox even
    // when this program was started without its own.
    return DetachedProcessLauncher(QString(), openerVariables).StartDetached(program, {target});
}
