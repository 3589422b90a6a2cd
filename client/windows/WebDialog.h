#pragma once

#include "web/JavaScriptBackend.h"
#include "windows/PageCommandDispatcher.h"
#include "windows/PageWindow.h"
#include "windows/Tools.h"

#include <QDialog>
#include <QString>

class QHBoxLayout;
class QLocalData;
class QRuntimeData;
class QWebBrowser;

// The generated layout of a page window: a browser filling the window.
struct Ui_QWebDialog
{
    QHBoxLayout* horizontalLayout = nullptr;
    QWebBrowser* web = nullptr;

    void setupUi(QDialog* dialog);
};

// The base of the secondary windows that show one service page (login,
// message, tip, account): a frameless dialog whose only content is the
// browser. It answers its page's calls with the page-window command set (the
// shared commands, then createNonce, dmsRequestSign and transformInformation;
// its page messages use the seven-tab pair) and loads its URL once the
// browser is ready. Subclasses put their own commands in front of OnQuery and
// pass every other name here.
class QWebDialog : public QDialog, public virtual IJavaScriptBackend, public IPageWindow
{
    Q_OBJECT
public:
    // Window, frameless, system menu, minimise and maximise hints.
    static constexpr int kWindowFlags = 59393;

    QWebDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);
    ~QWebDialog() override;

    QWebBrowser* GetBrowser() const;

    // What the page commands use of this window.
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
    virtual void OnWebCanLoad();
    virtual void OnWebCanClose();

protected:
    QLocalData* localData;
    QRuntimeData* runtimeData;
    QTools tools;
    Ui_QWebDialog* ui;
    QString pendingUrl;
    bool browserReady = false;

private:
    PageCommandDispatcher dispatcher;
};
