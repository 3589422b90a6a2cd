#include "platform/Platform.h"

namespace {

template <typename Interface, typename Real> struct Slot
{
    Interface* replacement = nullptr;
    Interface& get()
    {
        if (replacement != nullptr)
            return *replacement;
        // Never destroyed: windows may still play or open things while the
        // process ends.
        static Real* real = new Real();
        return *real;
    }
};

template <typename Interface, typename Real> Slot<Interface, Real>& slot()
{
    static Slot<Interface, Real> instance;
    return instance;
}

auto& shellSlot()
{
    return slot<IShell, DesktopShell>();
}
auto& soundSlot()
{
    return slot<ISoundPlayer, EffectSoundPlayer>();
}
auto& diskSlot()
{
    return slot<IDiskSpace, StorageDiskSpace>();
}
auto& launcherSlot()
{
    return slot<IProcessLauncher, DetachedProcessLauncher>();
}
auto& autoStartSlot()
{
    return slot<IAutoStart, XdgAutoStart>();
}
auto& randomSlot()
{
    return slot<IRandomSource, SystemRandomSource>();
}
auto& screensSlot()
{
    return slot<IScreens, GuiScreens>();
}

} // namespace

IShell& Platform::Shell()
{
    return shellSlot().get();
}
ISoundPlayer& Platform::Sound()
{
    return soundSlot().get();
}
IDiskSpace& Platform::DiskSpace()
{
    return diskSlot().get();
}
IProcessLauncher& Platform::Launcher()
{
    return launcherSlot().get();
}
IAutoStart& Platform::AutoStart()
{
    return autoStartSlot().get();
}
IRandomSource& Platform::Random()
{
    return randomSlot().get();
}
IScreens& Platform::Screens()
{
    return screensSlot().get();
}

void Platform::SetShell(IShell* shell)
{
    shellSlot().replacement = shell;
}
void Platform::SetSound(ISoundPlayer* sound)
{
    soundSlot().replacement = sound;
}
void Platform::SetDiskSpace(IDiskSpace* diskSpace)
{
    diskSlot().replacement = diskSpace;
}
void Platform::SetLauncher(IProcessLauncher* launcher)
{
    launcherSlot().replacement = launcher;
}
void Platform::SetAutoStart(IAutoStart* autoStart)
{
    autoStartSlot().replacement = autoStart;
}
void Platform::SetRandom(IRandomSource* random)
{
    randomSlot().replacement = random;
}
void Platform::SetScreens(IScreens* screens)
{
    screensSlot().replacement = screens;
}
