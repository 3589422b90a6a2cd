#include "windows/UserInfoDlg.h"

#include "windows/MainWindowOps.h"
#include "windows/PwdModifyPromptDlg.h"

namespace {

int askWithPasswordPrompt(QWidget* parent, QWidget* owner)
{
    PwdModifyPromptDlg prompt(parent);
    prompt.SetOwner(owner);
    return prompt.ExecCentered();
}

} // namespace

UserInfoDlg::UserInfoDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent)
    : QWebDialog(localData, runtimeData, parent), passwordPrompt(askWithPasswordPrompt)
{
    setFixedSize(kWidth, kHeight);
}

IMainWindowOps* UserInfoDlg::ParentWindow() const
{
    return dynamic_cast<IMainWindowOps*>(parentWidget());
}

void UserInfoDlg::HandOverLogout(IMainWindowOps* window)
{
    // The main page logs out; the close that follows must not ask whether
    // to quit or hide.
    window->DisableCloseIntercept();
    window->SendMsgToJS(QStringLiteral("Layout"), QString());
}

void UserInfoDlg::OnQuery(const QString& name, const QString& params, QString& result)
{
    if (name == QLatin1String("AccountResizeModify")) {
        setFixedSize(kWidth, kTallHeight);
        return;
    }
    if (name == QLatin1String("AccountResizeBack")) {
        setFixedSize(kWidth, kHeight);
        return;
    }
    if (name == QLatin1String("layout")) {
        if (IMainWindowOps* window = ParentWindow())
            HandOverLogout(window);
        hide();
        return;
    }
    if (name == QLatin1String("showEditPwd")) {
        // The prompt is centred over the main window, which it needs.
        const int answer = mainFrame ? passwordPrompt(parentWidget(), dynamic_cast<QWidget*>(mainFrame))
                                     : int(QDialog::Rejected);
        if (answer == QDialog::Accepted) {
            HandOverLogout(mainFrame);
            hide();
        }
        return;
    }
    if (name == QLatin1String("CloseUser")) {
        if (IMainWindowOps* window = ParentWindow())
            window->ClearUserInfoShown();
        hide();
        return;
    }
    QWebDialog::OnQuery(name, params, result);
}
