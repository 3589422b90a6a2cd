#pragma once

#include <QByteArray>
#include <QString>

// What decides, before the single-instance probe and the web engine, that a
// start cannot go on, and how the program says so. The web engine's sandbox
// does not run as root: left to itself the engine ends the process with one
// line on standard error and no window.
class StartChecks
{
public:
    // The exit status of a start that cannot go on: run as root, or settings
    // without a usable url/Domain.
    static constexpr int kCannotStart = 1;

    // The parts of the process's surroundings the checks read.
    struct Environment
    {
        unsigned effectiveUser = 0;
        bool sandboxOffSet = false; // QTWEBENGINE_DISABLE_SANDBOX is set
        QByteArray chromiumFlags;   // QTWEBENGINE_CHROMIUM_FLAGS
        QByteArray platform;        // QT_QPA_PLATFORM
        QByteArray display;         // DISPLAY
        QByteArray waylandDisplay;  // WAYLAND_DISPLAY
    };
    static Environment Current();

    // Root with the web engine's sandbox on: the engine would refuse to start.
    static bool RefusesRoot(const Environment& environment);
    static QString RootMessage();

    // Whether a message box can be seen: a platform that shows windows and a
    // display for it. Without one the toolkit cannot even start.
    static bool CanShowBox(const Environment& environment);

    // Says why the start ends: on standard error always, and in a box where
    // one can be seen (with an application object of its own, so call it
    // only while there is none). Where the toolkit cannot reach the display
    // after all, the process ends at once with kCannotStart.
    static void Tell(const QString& text, const Environment& environment, int& argc, char** argv);
};
