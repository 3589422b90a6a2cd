#pragma once

#include "windows/WebDialog.h"

#include <functional>

class IMainWindowOps;

// The account drop-down under the tool bar. Its page switches it between two
// sizes, hands the main page the message "Layout" (log out) and asks for the
// password-changed prompt.
class UserInfoDlg : public QWebDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 255;
    static constexpr int kHeight = 257;
    static constexpr int kTallHeight = 372;

    // Runs the password-changed prompt with its parent and the window it is
    // centred over; returns the dialog result (1 accepted). Tests script it.
    using PasswordPrompt = std::function<int(QWidget* parent, QWidget* owner)>;

    UserInfoDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);

    void SetMainFrame(IMainWindowOps* window) { mainFrame = window; }
    IMainWindowOps* GetMainFrame() const { return mainFrame; }
    void SetPasswordPrompt(PasswordPrompt prompt) { passwordPrompt = std::move(prompt); }

public slots:
    void OnQuery(const QString& name, const QString& params, QString& result) override;

private:
    // The main window as the parent this window was made with.
    IMainWindowOps* ParentWindow() const;
    void HandOverLogout(IMainWindowOps* window);

    IMainWindowOps* mainFrame = nullptr;
    PasswordPrompt passwordPrompt;
};
