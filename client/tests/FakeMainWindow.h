#pragma once

#include "windows/MainWindowOps.h"
#include "windows/StyledDialog.h"

#include <QString>
#include <QStringList>

// A main window without a page: what the furniture asks of it is written to
// `calls`, one line each ("query ToHome ", "msg PTZMove toRight", "script ...",
// "DisableCloseIntercept", "SetQuitPrompt 1", ...). The quit settings are
// plain members the tests set.
class FakeMainWindow : public StyledDialog, public IMainWindowOps
{
public:
    FakeMainWindow() { resize(1022, 670); }

    void OnQuery(const QString& name, const QString& params, QString& result) override
    {
        calls << QStringLiteral("query %1 %2").arg(name, params);
        if (!answer.isNull())
            result = answer;
    }
    void SendMsgToJS(QString name, QString params) override
    {
        calls << QStringLiteral("msg %1 %2").arg(name, params);
    }
    void RunMainPageScript(const QString& script) override { calls << QStringLiteral("script ") + script; }
    bool IsQuitPrompt() override { return quitPrompt; }
    bool SetQuitPrompt(bool prompt) override
    {
        calls << QStringLiteral("SetQuitPrompt %1").arg(int(prompt));
        quitPrompt = prompt;
        return true;
    }
    bool IsQuitMinimize() override { return quitMinimize; }
    bool SetQuitMinimize(bool minimize) override
    {
        calls << QStringLiteral("SetQuitMinimize %1").arg(int(minimize));
        quitMinimize = minimize;
        return true;
    }
    void DisableCloseIntercept() override { calls << QStringLiteral("DisableCloseIntercept"); }
    void ToggleUserInfoDlg() override { calls << QStringLiteral("ToggleUserInfoDlg"); }
    void PlaceUserInfoDlg() override { calls << QStringLiteral("PlaceUserInfoDlg"); }
    void ClearUserInfoShown() override { calls << QStringLiteral("ClearUserInfoShown"); }

    // Takes what was recorded so far.
    QStringList Take()
    {
        QStringList taken = calls;
        calls.clear();
        return taken;
    }

    QStringList calls;
    QString answer;
    bool quitPrompt = false;
    bool quitMinimize = false;
};
