#pragma once

#include "windows/WebDialog.h"

class QMainFrame;

// The tip window of the main page.
class QTipDlg : public QWebDialog
{
    Q_OBJECT
public:
    QTipDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);

    void SetMainFrame(QMainFrame* frame) { mainFrame = frame; }
    QMainFrame* GetMainFrame() const { return mainFrame; }
    void DoShow();

private:
    QMainFrame* mainFrame = nullptr;
};
