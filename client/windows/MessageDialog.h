#pragma once

#include "windows/WebDialog.h"

#include <QPoint>
#include <QSize>

class IMainWindowOps;
class QTimer;

// The small always-on-top window at the bottom-right corner of the desktop
// that shows the message box, the update box or the loading box. Its page's
// commands that concern the main page are relayed to the main window.
class QMessageDialog : public QWebDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 350;
    static constexpr int kHeight = 205;
    // Gap kept above the bottom of the desktop (the task bar's place).
    static constexpr int kBottomGap = 40;
    static constexpr int kStayMs = 4000;
    static constexpr int kFadeStepMs = 200;

    QMessageDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);

    void SetMainFrame(IMainWindowOps* window) { mainFrame = window; }
    IMainWindowOps* GetMainFrame() const { return mainFrame; }

    // The resting top-left corner of a window on a desktop: one pixel from
    // its right edge, kBottomGap above its bottom.
    static QPoint RestingPlace(const QRect& desktop, QSize window);

    double Opacity() const { return opacity; }

public slots:
    void DoShow();
    void OnMoveTimeout();
    void OnStayTimeout();
    void OnCloseTimeout();
    void OnQuery(const QString& name, const QString& params, QString& result) override;

private:
    QTimer* moveTimer;
    QTimer* stayTimer;
    QTimer* closeTimer;
    int slideY = 0;
    double opacity = 1.0;
    int posX = 0;
    int targetY = 0;
    IMainWindowOps* mainFrame = nullptr;
    int desktopBottom = 0;
};
