#pragma once

#include "windows/WebDialog.h"

class QMainFrame;

// The message box the main page fills with alarms and updates.
class QMessageDialog : public QWebDialog
{
    Q_OBJECT
public:
    QMessageDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);

    void SetMainFrame(QMainFrame* frame) { mainFrame = frame; }
    QMainFrame* GetMainFrame() const { return mainFrame; }
    void DoShow();

private:
    QMainFrame* mainFrame = nullptr;
};
