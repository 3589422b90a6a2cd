#pragma once

#include "windows/MainDialog.h"
#include "windows/MainFrameServices.h"
#include "windows/MainWindowOps.h"

#include <QSystemTrayIcon>

#include <memory>
#include <string>

class QAction;
class QMenu;
class QMessageDialog;
class QTipDlg;
class QWebDialog;
class PTZBtns;
class UserInfoDlg;

// The main application window: the service's main page with the tool bar,
// the tray icon and its menu, the secondary page windows the main page
// drives, the pan/tilt pad, the port client and the push client, and the
// close, quit, logout and restart flows. Its own page commands come before
// the main dialog's.
class QMainFrame : public MainDialog, public IMainWindowOps
{
    Q_OBJECT
public:
    // When a close is turned into a page "Quit", how long the page has to
    // answer before the window closes by itself.
    static constexpr int kQuitAnswerMs = 5000;
    // The pan/tilt pad's top-left corner in this window: x, and the distance
    // from the window's bottom.
    static constexpr int kPtzPadX = 194;
    static constexpr int kPtzPadBottom = 209;

    QMainFrame(QLocalData* settings, QRuntimeData* runtime, QWidget* parent = nullptr);
    ~QMainFrame() override;

    // "https://" + url/Domain + "/brimvat.or/pcclient-res/" + page; a result
    // that is neither http nor file becomes a file URL in the program's folder.
    static QString PageUrl(QLocalData* settings, const QString& page);

    // What the tool bar, the pad and the page windows use of this window.
    void SendMsgToJS(QString name, QString params) override;
    void RunMainPageScript(const QString& script) override { RunJavaScript(script, true); }
    bool IsQuitPrompt() override;
    bool SetQuitPrompt(bool prompt) override;
    bool IsQuitMinimize() override;
    bool SetQuitMinimize(bool minimize) override;
    void DisableCloseIntercept() override;
    void ToggleUserInfoDlg() override;
    void PlaceUserInfoDlg() override;
    void ClearUserInfoShown() override;
    // Free MiB of the volume holding the path; 0 when there is none.
    quint64 GetDiskFreeSpace(QString path);
    void SetPushMsgAddress(QLocalData* settings, QString address);

    void OnQuery(const QString& name, const QString& params, QString& result) override;

    // For the tests and the windows around it.
    bool CloseIntercepted() const { return closeIntercept; }
    bool PushStarted() const { return pushStarted; }
    QSystemTrayIcon* TrayIcon() const { return trayIcon; }
    QAction* TrayShowAction() const { return trayShowAction; }
    QAction* TrayHideAction() const { return trayHideAction; }
    QMessageDialog* MessageBox() const { return messageBox; }
    QMessageDialog* UpdateBox() const { return updateBox; }
    QTipDlg* TipDlg() const { return tipDlg; }
    PTZBtns* PtzPad() const { return ptzPad; }
    UserInfoDlg* UserInfo() const { return userInfoDlg; }
    bool PtzShown() const { return ptzShown; }

    // "a\r\n" -> "a\r": a push body loses its last line feed and what follows.
    static std::string TrimPushBody(const std::string& body);
    // The screen fit of AdjustFarmeSize for a primary screen of w x h.
    static QSize FitToScreen(int width, int height);

public slots:
    void OnLoadComplete();
    void OnTrayIconActive(QSystemTrayIcon::ActivationReason reason);
    void OnShow();
    void OnHide();
    void OnQuit();
    void RestartOrKill(bool restart);
    bool InitMessageDlg();
    bool InitLoadingDlg();
    bool InitMessageUpdateDlg();
    bool InitTipDlg();
    void AdjustFarmeSize();
    void OnSendClientID(std::string id);
    void OnPushMsg(std::string body);

private slots:
    void OnMainPageLoadError();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The two command groups of the main window; each returns true when the
    // call ends there.
    bool DispatchWindowCommand(const QString& name, const QString& params, QString& result);
    bool DispatchPageCommand(const QString& name, const QString& params, QString& result);
    void QuitSequence(const QString& params);
    void LogoutSequence();
    void StopPushClient();
    void RemoveTrayIcon();
    void RunInPage(QWebDialog* window, const QString& function, const QString& params);
    QString SettingText(const char* path);
    template <typename Window> Window* MakePageWindow(const char* page);

    QSystemTrayIcon* trayIcon = nullptr;
    QAction* trayShowAction = nullptr;
    QAction* trayHideAction = nullptr;
    QAction* trayQuitAction = nullptr;
    QMenu* trayMenu = nullptr;
    QMessageDialog* messageBox = nullptr;
    QMessageDialog* updateBox = nullptr;
    QMessageDialog* loadingBox = nullptr;
    QTipDlg* tipDlg = nullptr;
    std::unique_ptr<IPortClient> p2pClient;
    std::unique_ptr<IPushClient> pushClient;
    bool pushStarted = false;
    PTZBtns* ptzPad = nullptr;
    bool ptzShown = false;
    UserInfoDlg* userInfoDlg = nullptr;
    bool userInfoShown = false;
    bool closeIntercept = true;
    // The window has closed for good and the pass was told to end.
    bool passEnded = false;
};
