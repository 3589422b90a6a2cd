#pragma once

#include "platform/StartEnvironment.h"

#include <QString>
#include <QStringList>

// Starts the program's helper programs ("restart", "update") detached.
class IProcessLauncher
{
public:
    virtual ~IProcessLauncher() = default;
    virtual bool StartDetached(const QString& program, const QStringList& arguments) = 0;
};

// A bare program name is looked up in the program's own folder, where the
// helpers are installed, never along PATH. The helper gets this process's
// environment with the web engine's variables as they were at its start
// (StartEnvironment), or as `engineVariables` gives them.
class DetachedProcessLauncher : public IProcessLauncher
{
public:
    explicit DetachedProcessLauncher(QString programFolder = QString(),
                                     StartEnvironment engineVariables = StartEnvironment::AtStart());
    bool StartDetached(const QString& program, const QStringList& arguments) override;

    QString Resolve(const QString& program) const;

private:
    QString folder;
    StartEnvironment variables;
};
