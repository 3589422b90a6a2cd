#include "windows/MainFrame.h"
#include "app/ClientHost.h"
#include "app/JsonText.h"
#include "app/LocalData.h"
#include "app/RuntimeData.h"
#include "platform/Platform.h"
#include "web/PageScript.h"
#include "web/WebBrowser.h"
#include "windows/MessageDialog.h"
#include "windows/PTZBtns.h"
#include "windows/TipDlg.h"
#include "windows/UserInfoDlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QRect>

QMainFrame::QMainFrame(QLocalData* settings, QRuntimeData* runtime, QWidget* parent)
    : MainDialog(settings, runtime, parent)
{
    if (MainFrameServices::Current().createPortClient)
        p2pClient = MainFrameServices::Current().createPortClient();

    setWindowFlags(windowFlags() | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint);
    SetMovable(this, true);
    // The skin lies in the program's folder, wherever the program was started from.
    InitSkin("png", QCoreApplication::applicationDirPath() + QStringLiteral("/bg.png"),
             QStringLiteral("1022,670"), QStringLiteral("1024,725"));

    trayShowAction = new QAction(tr("Show"), this);
    trayShowAction->setToolTip(tr("Show"));
    trayShowAction->setVisible(false);
    trayHideAction = new QAction(tr("Hide"), this);
    trayHideAction->setToolTip(tr("Hide"));
    trayQuitAction = new QAction(tr("Quit"), this);
    trayQuitAction->setToolTip(tr("Quit"));
    connect(trayShowAction, &QAction::triggered, this, &QMainFrame::OnShow);
    connect(trayHideAction, &QAction::triggered, this, &QMainFrame::OnHide);
    connect(trayQuitAction, &QAction::triggered, this, &QMainFrame::OnQuit);

    trayMenu = new QMenu(this);
    trayMenu->addAction(trayShowAction);
    trayMenu->addAction(trayHideAction);
    trayMenu->addAction(trayQuitAction);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(QStringLiteral(":/skin/bin/skin/Sunvale.png")));
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setToolTip(QStringLiteral("Ovantis"));
    // A desktop without a tray (a bare X server) has nowhere to show it.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        trayIcon->setVisible(true);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &QMainFrame::OnTrayIconActive);

    connect(this, &MainDialog::SgnLoadComplete, this, &QMainFrame::OnLoadComplete);
    connect(this, &MainDialog::SgnLoadError, this, &QMainFrame::OnMainPageLoadError);
    installEventFilter(this);

    InitMessageDlg();
    InitMessageUpdateDlg();
    InitTipDlg();

    ptzPad = new PTZBtns(this, false);
    ptzPad->move(kPtzPadX, height() - kPtzPadBottom);

    userInfoDlg = MakePageWindow<UserInfoDlg>("account_window.html");
}

QMainFrame::~QMainFrame()
{
    pushStarted = false;
    // A pass that ends without Quit or Logout (a page asked for a new login
    // in this process) must not leave its push connection running beside the
    // next pass's.
    StopPushClient();
    RemoveTrayIcon();
    p2pClient.reset();
}

QString QMainFrame::PageUrl(QLocalData* settings, const QString& page)
{
    return QClientHost::PageUrlOf(settings, page);
}

template <typename Window> Window* QMainFrame::MakePageWindow(const char* page)
{
    auto* window = new Window(localData, runtimeData, this);
    window->SetMainFrame(this);
    window->LoadUrl(PageUrl(localData, QString::fromLatin1(page)));
    return window;
}

bool QMainFrame::InitMessageDlg()
{
    messageBox = MakePageWindow<QMessageDialog>("message_window.html");
    return true;
}

bool QMainFrame::InitLoadingDlg()
{
    loadingBox = MakePageWindow<QMessageDialog>("loading.html");
    return true;
}

bool QMainFrame::InitMessageUpdateDlg()
{
    updateBox = MakePageWindow<QMessageDialog>("message_window.html");
    return true;
}

bool QMainFrame::InitTipDlg()
{
    tipDlg = MakePageWindow<QTipDlg>("tip.html");
    return true;
}

void QMainFrame::SendMsgToJS(QString name, QString params)
{
    RunJavaScript(PageScript::message(PageScript::FiveTabs, name, params), true);
}

namespace {

// A setting read without the store's path walk, which would add the missing
// members (as null) to the file.
const Json::Value& settingAt(QLocalData* settings, const char* path)
{
    static const Json::Value null;
    if (settings == nullptr)
        return null;
    const Json::Value* value = &settings->Root();
    for (const QString& part : QString::fromLatin1(path).split(QLatin1Char('/'))) {
        const std::string key = part.toStdString();
        if (!value->isObject() || !value->isMember(key))
            return null;
        value = &(*value)[key];
    }
    return *value;
}

bool setSetting(QLocalData* settings, const char* path, const Json::Value& value)
{
    if (settings == nullptr)
        return false;
    settings->Set(QString::fromLatin1(path), value);
    return settings->Save();
}

} // namespace

QString QMainFrame::SettingText(const char* path)
{
    return JsonText::textOf(settingAt(localData, path));
}

bool QMainFrame::IsQuitPrompt()
{
    // Only the integer 0 asks; a text "0" or a real 0.0 does not.
    return settingAt(localData, "config/quitProgram/noNotice") == Json::Value(0);
}

bool QMainFrame::SetQuitPrompt(bool prompt)
{
    return setSetting(localData, "config/quitProgram/noNotice", Json::Value(prompt ? 0 : 1));
}

bool QMainFrame::IsQuitMinimize()
{
    return settingAt(localData, "config/quitProgram/operation") == Json::Value(0);
}

bool QMainFrame::SetQuitMinimize(bool minimize)
{
    return setSetting(localData, "config/quitProgram/operation", Json::Value(minimize ? 0 : 1));
}

void QMainFrame::DisableCloseIntercept()
{
    closeIntercept = false;
}

void QMainFrame::ToggleUserInfoDlg()
{
    if (userInfoDlg == nullptr)
        return;
    PlaceUserInfoDlg();
    if (userInfoDlg->isVisible()) {
        userInfoShown = false;
        userInfoDlg->hide();
    } else {
        userInfoDlg->show();
        userInfoShown = true;
    }
}

void QMainFrame::PlaceUserInfoDlg()
{
    if (userInfoDlg == nullptr)
        return;
    const QPoint place(rect().right() - userInfoDlg->width() / 2 - 270, 40);
    userInfoDlg->move(mapToGlobal(place));
}

void QMainFrame::ClearUserInfoShown()
{
    userInfoShown = false;
}

quint64 QMainFrame::GetDiskFreeSpace(QString path)
{
    quint64 bytes = 0;
    if (!Platform::DiskSpace().FreeBytes(path, bytes)) {
        qDebug() << "ERROR: Call to GetDiskFreeSpaceEx() failed.";
        return 0;
    }
    return bytes >> 20;
}

void QMainFrame::SetPushMsgAddress(QLocalData* settings, QString address)
{
    if (!pushClient) {
        if (settings == nullptr)
            settings = new QLocalData(this);
        if (MainFrameServices::Current().createPushClient)
            pushClient = MainFrameServices::Current().createPushClient(settings, address);
    }
    if (pushClient) {
        pushClient->SetHandlers([this](const std::string& body) { OnPushMsg(body); },
                                [this](const std::string& id) { OnSendClientID(id); });
        pushClient->Start();
    }
    pushStarted = true;
}

void QMainFrame::StopPushClient()
{
    if (pushClient) {
        pushClient->Stop();
        pushClient.reset();
    }
}

void QMainFrame::RemoveTrayIcon()
{
    if (trayIcon != nullptr) {
        trayIcon->hide();
        delete trayIcon;
        trayIcon = nullptr;
    }
}

std::string QMainFrame::TrimPushBody(const std::string& body)
{
    const std::string::size_type lastFeed = body.rfind('\n');
    return lastFeed == std::string::npos ? body : body.substr(0, lastFeed);
}

void QMainFrame::OnPushMsg(std::string body)
{
    const QString text = QString::fromUtf8(TrimPushBody(body));
    RunJavaScript(PageScript::message(PageScript::FiveTabsSplitCall, QStringLiteral("PushMsg"), text), true);
}

void QMainFrame::OnSendClientID(std::string id)
{
    const QString text = QString::fromLocal8Bit(id);
    SendMsgToJS(QStringLiteral("SendClientID"), text);
    if (!id.empty())
        setSetting(localData, "user/UniqueID", Json::Value(id));
}

void QMainFrame::OnLoadComplete()
{
    QRect desktop;
    if (!Platform::Screens().VirtualGeometry(desktop))
        return;
    move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
}

void QMainFrame::OnMainPageLoadError()
{
    // Without its main page the window would never show: say so, and end the
    // pass as a failed login does.
    qDebug() << "main page did not load";
    if (MainFrameServices::Current().showNetworkError)
        MainFrameServices::Current().showNetworkError();
    closeIntercept = false;
    RemoveTrayIcon();
    close();
}

void QMainFrame::OnTrayIconActive(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
        OnShow();
}

void QMainFrame::OnShow()
{
    activateWindow();
    show();
    raise();
    if (isMinimized()) {
        QString result;
        OnQuery(QStringLiteral("SetFrameSizeNormal"), QString(""), result);
    }
}

void QMainFrame::OnHide()
{
    showMinimized();
}

void QMainFrame::OnQuit()
{
    closeIntercept = false;
    QString result;
    OnQuery(QStringLiteral("SendMsgToJSBeforeQuit"), QString(""), result);
}

void QMainFrame::RestartOrKill(bool restart)
{
    // The helper lies in the program's folder; the launcher never looks along PATH.
    Platform::Launcher().StartDetached(QStringLiteral("restart"),
                                       {restart ? QStringLiteral("restart") : QStringLiteral("norestart")});
}

QSize QMainFrame::FitToScreen(int width, int height)
{
    if (width <= 0 || height <= 0)
        return QSize();
    if (width >= 1384 && height >= 830)
        return QSize(1384, 775);
    const int fitWidth = width - 60;
    return QSize(fitWidth, fitWidth * height / width - 60);
}

void QMainFrame::AdjustFarmeSize()
{
    QRect screen;
    if (!Platform::Screens().PrimaryGeometry(screen))
        return;
    const QSize size = FitToScreen(screen.width(), screen.height());
    if (size.isValid())
        resize(size);
}

bool QMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this && trayShowAction != nullptr && trayHideAction != nullptr) {
        const bool away = isMinimized() || isHidden();
        trayShowAction->setVisible(away);
        trayHideAction->setVisible(!away);
    }
    return MainDialog::eventFilter(watched, event);
}

void QMainFrame::mouseMoveEvent(QMouseEvent* event)
{
    MainDialog::mouseMoveEvent(event);
    PlaceUserInfoDlg();
}

void QMainFrame::showEvent(QShowEvent* event)
{
    MainDialog::showEvent(event);
    if (ptzPad != nullptr && ptzShown)
        ptzPad->show();
    if (userInfoDlg != nullptr && userInfoShown)
        userInfoDlg->show();
}

void QMainFrame::hideEvent(QHideEvent* event)
{
    MainDialog::hideEvent(event);
    if (ptzPad != nullptr)
        ptzPad->hide();
    if (userInfoDlg != nullptr)
        userInfoDlg->hide();
}

void QMainFrame::closeEvent(QCloseEvent* event)
{
    if (!closeIntercept) {
        // Quit, Logout, the tray's Quit or a page that did not answer: the
        // window goes for good, and with it the pass. Qt 6 does not end the
        // event loop for a window that was already hidden.
        event->accept();
        if (!passEnded) {
            passEnded = true;
            if (MainFrameServices::Current().endPass)
                MainFrameServices::Current().endPass();
        }
        return;
    }
    if (!IsQuitMinimize()) {
        // The page's own Quit ends the pass (it stores its choice and starts
        // "restart"); a page that does not answer is closed anyway.
        SendMsgToJS(QStringLiteral("Quit"), QString(""));
        closeIntercept = false;
        event->ignore();
        if (const auto& runLater = MainFrameServices::Current().runLater) {
            runLater(kQuitAnswerMs, this, [this] {
                if (!passEnded)
                    close();
            });
        }
        return;
    }
    // Closing means hiding to the tray: accepting would end the pass.
    QString result;
    OnQuery(QStringLiteral("CloseFrame"), QString(""), result);
    event->ignore();
}
