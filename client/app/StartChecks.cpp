#include "app/StartChecks.h"
#include "app/ProgramIdentity.h"
#include "platform/EngineSwitches.h"

#include <QApplication>
#include <QCoreApplication>
#include <QList>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QtMessageHandler g_previousHandler = nullptr;

// A platform that cannot reach its display (a DISPLAY whose server is gone,
// or one this user may not use, as under sudo without the X cookie) makes the
// application object's constructor end the process with a fatal message and
// an abort. The reason for ending has been said on standard error already, so
// the start ends there with its own status, and the toolkit's advice to
// reinstall the program is not printed.
void endWhereTheBoxCannotBeShown(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg)
        std::_Exit(StartChecks::kCannotStart);
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
}

} // namespace

StartChecks::Environment StartChecks::Current()
{
    Environment environment;
    environment.effectiveUser = static_cast<unsigned>(geteuid());
    // The engine turns its sandbox off for the variable being set at all,
    // whatever its value.
    environment.sandboxOffSet = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
    environment.chromiumFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    environment.platform = qgetenv("QT_QPA_PLATFORM");
    environment.display = qgetenv("DISPLAY");
    environment.waylandDisplay = qgetenv("WAYLAND_DISPLAY");
    return environment;
}

bool StartChecks::RefusesRoot(const Environment& environment)
{
    if (environment.effectiveUser != 0 || environment.sandboxOffSet)
        return false;
    // The program's own arguments never reach the engine (it always sets the
    // flags variable), so the flags are the only other way to turn it off,
    // in any form the engine reads there ("-no-sandbox", "--no-sandbox=1").
    return !EngineSwitches::Has(environment.chromiumFlags, QByteArrayLiteral("no-sandbox"));
}

QString StartChecks::RootMessage()
{
    return QCoreApplication::translate(
        "StartChecks",
        "Ovantis does not run as root: the sandbox that keeps the service's pages away from this "
        "computer cannot run as root. Start it as an ordinary user.");
}

bool StartChecks::CanShowBox(const Environment& environment)
{
    // "xcb;offscreen" and "xcb:option" name the first platform tried.
    QByteArray platform = environment.platform.split(';').first();
    platform = platform.left(platform.indexOf(':') < 0 ? platform.size() : platform.indexOf(':'));
    if (platform == "offscreen" || platform == "minimal" || platform == "minimalegl")
        return false;
    if (platform == "xcb")
        return !environment.display.isEmpty();
    if (platform.startsWith("wayland"))
        return !environment.waylandDisplay.isEmpty();
    if (platform.isEmpty())
        return !environment.display.isEmpty() || !environment.waylandDisplay.isEmpty();
    return true; // a screen of its own (frame buffer, VNC)
}

void StartChecks::Tell(const QString& text, const Environment& environment, int& argc, char** argv)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (!CanShowBox(environment))
        return;
    g_previousHandler = qInstallMessageHandler(endWhereTheBoxCannotBeShown);
    {
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(ProgramIdentity::kApplicationName), text,
                        QMessageBox::Ok);
        box.exec();
    }
    qInstallMessageHandler(g_previousHandler);
}
