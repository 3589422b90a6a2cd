#pragma once

#include <QString>

// The per-user entry that starts the program at log-in.
class IAutoStart
{
public:
    virtual ~IAutoStart() = default;
    virtual bool SetEnabled(bool on) = 0;
};

// An XDG autostart entry "Ovantis.desktop". Turning it off removes only that
// file and leaves every other entry of the folder alone.
class XdgAutoStart : public IAutoStart
{
public:
    // Empty arguments mean $XDG_CONFIG_HOME/autostart and the running program.
    explicit XdgAutoStart(QString autostartFolder = QString(), QString programPath = QString());
    bool SetEnabled(bool on) override;

    QString EntryPath() const;
    // The entry's text for a program path, quoted as the Desktop Entry rules ask.
    static QString EntryText(const QString& programPath);
    // What the entry starts: the installed command (the launcher at
    // launcherFromProgramFolder, relative to the program's folder) when it
    // leads to this very program, else the program file itself.
    static QString ProgramToStart(const QString& programFile, const QString& launcherFromProgramFolder);

private:
    QString folder;
    QString program;
};
