#pragma once

#include "web/JavaScriptBackend.h"
#include "windows/MainFrameServices.h"
#include "windows/PageCommandDispatcher.h"
#include "windows/PageWindow.h"
#include "windows/StyledDialog.h"
#include "windows/Tools.h"

#include <QString>

#include <memory>

class QLocalData;
class QRuntimeData;
class QVBoxLayout;
class QWebBrowser;
class ToolBarWidget;

// The generated layout of the main window: the tool bar above the browser.
struct Ui_MainDialog
{
    QVBoxLayout* verticalLayout = nullptr;
    ToolBarWidget* wgtToolBar = nullptr;
    QWebBrowser* web = nullptr;

    void setupUi(QDialog* dialog);
};

// The base of the main window: a frameless skinned window holding the tool
// bar and the browser of the main page. It answers the main page's calls with
// the main-window command set (its own tool-bar commands, then the shared
// ones with six-tab page messages), loads its URL once the browser is ready
// and keeps the tool bar in step with what the page reports.
class MainDialog : public StyledDialog, public virtual IJavaScriptBackend, public IPageWindow
{
    Q_OBJECT
public:
    MainDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);
    ~MainDialog() override;

    QWebBrowser* GetBrowser() const;
    ToolBarWidget* GetToolBar() const;
    QLocalData* LocalData() const { return localData; }
    QRuntimeData* RuntimeData() const { return runtimeData; }

    // What the shared page commands use of this window.
    QWidget* PageWidget() override;
    void RunPageScript(const QString& script, bool mainFrameOnly) override;
    void PageGoBack() override;
    void PageGoForward() override;

signals:
    void SgnLoadComplete(int httpStatusCode);
    void SgnLoadError(int errorCode, QString failedUrl, QString errorText);

public slots:
    // Loads now when the browser is ready, else remembers the URL (the last
    // one wins) for when it is. Always 0.
    virtual int LoadUrl(QString url);
    void OnQuery(const QString& name, const QString& params, QString& result) override;
    virtual void RunJavaScript(QString script, bool mainFrameOnly);
    void RunJavaScript(QString script);
    void OnUserPicDownloadFished(int result);
    virtual void OnWebCanLoad();
    virtual void OnWebCanClose();
    void OnWindowMoved(bool moving);

private slots:
    void OnBrowserLoadEnd(int httpStatusCode);
    void OnBrowserLoadError(int errorCode, QString failedUrl, QString errorText);

protected:
    // True when the name was one of the main dialog's own commands.
    bool DispatchOwn(const QString& name, const QString& params);
    void UserPixUpdate(const QString& params);

    QLocalData* localData;
    QRuntimeData* runtimeData;
    QTools tools;
    Ui_MainDialog* ui;
    QString pendingUrl;
    bool browserReady = false;
    std::unique_ptr<IUserPictureDownloader> picDownloader;

private:
    PageCommandDispatcher dispatcher;
    // A failed load ends with a load end of its own; that one is no page.
    bool loadFailed = false;
};
