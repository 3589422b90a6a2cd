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

Slot<IShell, DesktopShell>& shellSlot()
{
    static Slot<IShell, DesktopShell> slot;
    return slot;
}
Slot<ISoundPlayer, EffectSoundPlayer>& soundSlot()
{
    static Slot<ISoundPlayer, EffectSoundPlayer> slot;
    return slot;
}
Slot<IDiskSpace, StorageDiskSpace>& diskSlot()
{
    static Slot<IDiskSpace, StorageDiskSpace> slot;
    return slot;
}
Slot<IProcessLauncher, DetachedProcessLauncher>& launcherSlot()
{
    static Slot<IProcessLauncher, DetachedProcessLauncher> slot;
    return slot;
}
Slot<IAutoStart, XdgAutoStart>& autoStartSlot()
{
    static Slot<IAutoStart, XdgAutoStart> slot;
    return slot;
}
Slot<IRandomSource, SystemRandomSource>& randomSlot()
{
    static Slot<IRandomSource, SystemRandomSource> slot;
    return slot;
}
Slot<IScreens, GuiScreens>& screensSlot()
{
    static Slot<IScreens, GuiScreens> slot;
    return slot;
}

} // namespace

IShell& Platform::Shell() { return shellSlot().get(); }
ISoundPlayer& Platform::Sound() { return soundSlot().get(); }
IDiskSpace& Platform::DiskSpace() { return diskSlot().get(); }
IProcessLauncher& Platform::Launcher() { return launcherSlot().get(); }
IAutoStart& Platform::AutoStart() { return autoStartSlot().get(); }
IRandomSource& Platform::Random() { return randomSlot().get(); }
IScreens& Platform::Screens() { return screensSlot().get(); }

void Platform::SetShell(IShell* shell) { shellSlot().replacement = shell; }
void Platform::SetSound(ISoundPlayer* sound) { soundSlot().replacement = sound; }
void Platform::SetDiskSpace(IDiskSpace* diskSpace) { diskSlot().replacement = diskSpace; }
void Platform::SetLauncher(IProcessLauncher* launcher) { launcherSlot().replacement = launcher; }
void Platform::SetAutoStart(IAutoStart* autoStart) { autoStartSlot().replacement = autoStart; }
void Platform::SetRandom(IRandomSource* random) { randomSlot().replacement = random; }
void Platform::SetScreens(IScreens* screens) { screensSlot().replacement = screens; }
