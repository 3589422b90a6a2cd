#include "windows/MessageDialog.h"

#include "platform/Platform.h"
#include "platform/Screens.h"
#include "windows/MainWindowOps.h"

#include <QTimer>

QMessageDialog::QMessageDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent)
    : QWebDialog(localData, runtimeData, parent)
{
    resize(kWidth, kHeight);
    // Without the bypass of the window manager: on X11 that makes a window
    // that can never take the keyboard, so its page could not be typed into.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    QRect desktop;
    if (!Platform::Screens().VirtualGeometry(desktop))
        desktop = QRect(0, 0, kWidth, kHeight);
    const QPoint place = RestingPlace(desktop, size());
    posX = place.x();
    targetY = place.y();
    desktopBottom = desktop.y() + desktop.height();
    slideY = desktopBottom;
    opacity = 1.0;
    move(posX, targetY);

    moveTimer = new QTimer(this);
    stayTimer = new QTimer(this);
    closeTimer = new QTimer(this);
    connect(moveTimer, &QTimer::timeout, this, &QMessageDialog::OnMoveTimeout);
    connect(stayTimer, &QTimer::timeout, this, &QMessageDialog::OnStayTimeout);
    connect(closeTimer, &QTimer::timeout, this, &QMessageDialog::OnCloseTimeout);
}

QPoint QMessageDialog::RestingPlace(const QRect& desktop, QSize window)
{
    return QPoint(desktop.x() + desktop.width() - window.width() - 1,
                  desktop.y() + desktop.height() - window.height() - kBottomGap);
}

void QMessageDialog::DoShow()
{
    moveTimer->stop();
    stayTimer->stop();
    closeTimer->stop();
    showNormal();
    raise();
    opacity = 1.0;
    setWindowOpacity(1.0);
}

void QMessageDialog::OnMoveTimeout()
{
    --slideY;
    move(posX, slideY);
    if (slideY < targetY) {
        moveTimer->stop();
        stayTimer->start(kStayMs);
    }
}

void QMessageDialog::OnStayTimeout()
{
    stayTimer->stop();
    closeTimer->start(kFadeStepMs);
}

void QMessageDialog::OnCloseTimeout()
{
    opacity -= 0.1;
    if (opacity > 0) {
        setWindowOpacity(opacity);
        return;
    }
    opacity = 1.0;
    slideY = desktopBottom;
    closeTimer->stop();
    hide();
}

void QMessageDialog::OnQuery(const QString& name, const QString& params, QString& result)
{
    // The rows are not exclusive: every name but SetFrameSizeNormal goes on to
    // the page-window commands after its own action.
    if (mainFrame) {
        if (name == QLatin1String("EnterMessageList")) {
            QString dropped;
            mainFrame->OnQuery(QStringLiteral("ClickToMessage"), QString(), dropped);
        }
        if (name == QLatin1String("EnterPushMessagePage"))
            mainFrame->RunMainPageScript(
                QStringLiteral("document.getElementsByClassName('pushMsgClick')[0].click();"));
        if (name == QLatin1String("EnterPushFriendListPage"))
            mainFrame->RunMainPageScript(QStringLiteral("msgIntoFriendListPage({refresh:true});"));
        if (name == QLatin1String("FRIEND_ACCEPT_APPLICATION"))
            mainFrame->RunMainPageScript(QStringLiteral("friendAcceptApplication();"));
        if (name == QLatin1String("LOOK_NEW_VERSION_APPLICATION"))
            mainFrame->RunMainPageScript(QStringLiteral("lookNewVersionApp();"));
        if (name == QLatin1String("FRIEND_REFUSE_APPLICATION"))
            mainFrame->RunMainPageScript(QStringLiteral("friendRefuseApplication();"));
        // Restores the main window, not this one.
        if (name == QLatin1String("SetFrameSizeNormal")) {
            mainFrame->OnQuery(name, params, result);
            return;
        }
    }
    QWebDialog::OnQuery(name, params, result);
}
