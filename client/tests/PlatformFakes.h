#pragma once

#include "platform/Platform.h"

#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstring>
#include <vector>

// Stand-ins for the desktop and system services. Every test process starts
// with these installed (PlatformEnvironment), so no test opens a real program, plays a
// sound or touches the user's autostart folder.
class FakeShell : public IShell
{
public:
    bool Open(const QUrl& url) override
    {
        opened.push_back(url);
        return answer;
    }
    bool Explore(const QString& folder) override
    {
        explored.push_back(folder);
        return answer;
    }
    bool answer = true;
    std::vector<QUrl> opened;
    QStringList explored;
};

class FakeSound : public ISoundPlayer
{
public:
    void Play(const QString& file) override { played << file; }
    QStringList played;
};

class FakeDiskSpace : public IDiskSpace
{
public:
    bool FreeBytes(const QString& path, quint64& bytes) override
    {
        asked << path;
        bytes = free;
        return ok;
    }
    quint64 free = 0;
    bool ok = false;
    QStringList asked;
};

class FakeLauncher : public IProcessLauncher
{
public:
    bool StartDetached(const QString& program, const QStringList& arguments) override
    {
        programs << program;
        argumentLists.push_back(arguments);
        return answer;
    }
    bool answer = true;
    QStringList programs;
    std::vector<QStringList> argumentLists;
};

class FakeAutoStart : public IAutoStart
{
public:
    bool SetEnabled(bool on) override
    {
        calls.push_back(on);
        return true;
    }
    std::vector<bool> calls;
};

// Fills with a repeating pattern, or fails when told to.
class FakeRandom : public IRandomSource
{
public:
    bool Fill(unsigned char* buffer, size_t count) override
    {
        if (fail)
            return false;
        for (size_t i = 0; i < count; ++i)
            buffer[i] = pattern.empty() ? static_cast<unsigned char>(i) : pattern[i % pattern.size()];
        return true;
    }
    bool fail = false;
    std::vector<unsigned char> pattern;
};

class FakeScreens : public IScreens
{
public:
    bool VirtualGeometry(QRect& rect) override
    {
        rect = desktop;
        return present;
    }
    bool PrimaryGeometry(QRect& rect) override
    {
        rect = primary;
        return present;
    }
    bool AvailableGeometry(QRect& rect) override
    {
        rect = available;
        return present;
    }
    bool present = true;
    QRect desktop{0, 0, 1920, 1080};
    QRect primary{0, 0, 1920, 1080};
    QRect available{0, 0, 1920, 1040};
};

// Installs a fresh set of fakes for one test and puts the previous set back.
class ScopedPlatformFakes
{
public:
    ScopedPlatformFakes() { Install(); }
    ~ScopedPlatformFakes() { InstallInert(); }

    void Install()
    {
        Platform::SetShell(&shell);
        Platform::SetSound(&sound);
        Platform::SetDiskSpace(&disk);
        Platform::SetLauncher(&launcher);
        Platform::SetAutoStart(&autoStart);
        Platform::SetScreens(&screens);
    }

    // The process-wide inert set every test starts with.
    static void InstallInert()
    {
        static FakeShell inertShell;
        static FakeSound inertSound;
        static FakeDiskSpace inertDisk;
        static FakeLauncher inertLauncher;
        static FakeAutoStart inertAutoStart;
        static FakeScreens inertScreens;
        inertShell.answer = false;
        inertLauncher.answer = false;
        Platform::SetShell(&inertShell);
        Platform::SetSound(&inertSound);
        Platform::SetDiskSpace(&inertDisk);
        Platform::SetLauncher(&inertLauncher);
        Platform::SetAutoStart(&inertAutoStart);
        Platform::SetScreens(&inertScreens);
        Platform::SetRandom(nullptr);
    }

    FakeShell shell;
    FakeSound sound;
    FakeDiskSpace disk;
    FakeLauncher launcher;
    FakeAutoStart autoStart;
    FakeScreens screens;
};
