#pragma once

#include "platform/AutoStart.h"
#include "platform/DiskSpace.h"
#include "platform/ProcessLauncher.h"
#include "platform/RandomSource.h"
#include "platform/Screens.h"
#include "platform/Shell.h"
#include "platform/SoundPlayer.h"

// The process-wide desktop and system services. Each starts as the real
// implementation (made on first use, on the GUI thread); tests replace one
// with their own object and restore it with nullptr, so no test reaches the
// desktop, the speakers or the user's autostart folder.
class Platform
{
public:
    static IShell& Shell();
    static ISoundPlayer& Sound();
    static IDiskSpace& DiskSpace();
    static IProcessLauncher& Launcher();
    static IAutoStart& AutoStart();
    static IRandomSource& Random();
    static IScreens& Screens();

    static void SetShell(IShell* shell);
    static void SetSound(ISoundPlayer* sound);
    static void SetDiskSpace(IDiskSpace* diskSpace);
    static void SetLauncher(IProcessLauncher* launcher);
    static void SetAutoStart(IAutoStart* autoStart);
    static void SetRandom(IRandomSource* random);
    static void SetScreens(IScreens* screens);
};
