#include "windows/TipDlg.h"

#include "web/PageScript.h"
#include "windows/MainWindowOps.h"

QTipDlg::QTipDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent)
    : QWebDialog(localData, runtimeData, parent)
{
    resize(kWidth, kHeight);
}

void QTipDlg::OnQuery(const QString& name, const QString& params, QString& result)
{
    if (name == QLatin1String("EnterMessageList")) {
        if (mainFrame)
            mainFrame->RunMainPageScript(
                QStringLiteral("document.getElementsByClassName('sd-msg')[0].click();"));
        return;
    }
    // The page's text goes into the main page as a string literal, so no
    // quote or line break in it can break the call or run as script.
    if (name == QLatin1String("inputCode")) {
        if (mainFrame)
            mainFrame->RunMainPageScript(QStringLiteral("inputCode(") + PageScript::literal(params) +
                                         QStringLiteral(")"));
        return;
    }
    // The tip window is placed by the main page only.
    if (name == QLatin1String("MoveFrame"))
        return;
    if (name == QLatin1String("HideTipDlg")) {
        hide();
        if (mainFrame)
            mainFrame->RunMainPageScript(QStringLiteral("hideTipDlg(") + PageScript::literal(params) +
                                         QStringLiteral(")"));
        return;
    }
    QWebDialog::OnQuery(name, params, result);
}
