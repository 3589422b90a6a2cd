#pragma once

#include "windows/WebDialog.h"

class QMainFrame;

// The account window under the tool bar.
class UserInfoDlg : public QWebDialog
{
    Q_OBJECT
public:
    UserInfoDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);

    void SetMainFrame(QMainFrame* frame) { mainFrame = frame; }
    QMainFrame* GetMainFrame() const { return mainFrame; }
    void DoShow();

private:
    QMainFrame* mainFrame = nullptr;
};
