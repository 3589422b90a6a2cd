#pragma once

#include "web/JavaScriptBackend.h"

#include <QString>

// What the main window's furniture (tool bar, pan/tilt pad, message, tip and
// account windows) uses of the main window. The main window implements it
// with its own operations of the same names; tests give a recording fake.
// OnQuery is the main window's page-command chain: a button gives it a
// command exactly as the main page would.
class IMainWindowOps : public virtual IJavaScriptBackend
{
public:
    // A page message to the main page (main frame only).
    virtual void SendMsgToJS(QString name, QString params) = 0;
    // A script run in the main page, main frame only.
    virtual void RunMainPageScript(const QString& script) = 0;

    // The quit settings (config/quitProgram/noNotice and operation).
    virtual bool IsQuitPrompt() = 0;
    virtual bool SetQuitPrompt(bool prompt) = 0;
    virtual bool IsQuitMinimize() = 0;
    virtual bool SetQuitMinimize(bool minimize) = 0;
    // The next close of the main window goes through without the
    // quit-or-hide decision.
    virtual void DisableCloseIntercept() = 0;

    // The account window under the tool bar.
    virtual void ToggleUserInfoDlg() = 0;
    virtual void PlaceUserInfoDlg() = 0;
    virtual void ClearUserInfoShown() = 0;
};
