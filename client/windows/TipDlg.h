#pragma once

#include "windows/WebDialog.h"

class IMainWindowOps;

// The tip window for the tip page, sized, placed, shown and hidden by the
// main page's commands; its page's commands for the main page are relayed.
class QTipDlg : public QWebDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 418;
    static constexpr int kHeight = 250;

    QTipDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);

    void SetMainFrame(IMainWindowOps* window) { mainFrame = window; }
    IMainWindowOps* GetMainFrame() const { return mainFrame; }

public slots:
    // Nothing: the main page shows the tip window with "ShowTipDlg".
    void DoShow() {}
    void OnQuery(const QString& name, const QString& params, QString& result) override;

private:
    IMainWindowOps* mainFrame = nullptr;
};
