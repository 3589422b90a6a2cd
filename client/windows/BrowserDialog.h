#pragma once

#include "app/ProgramIcon.h"
#include "web/JavaScriptBackend.h"
#include "web/WebBrowser.h"
#include "windows/PageCommandDispatcher.h"
#include "windows/PageWindow.h"
#include "windows/Tools.h"

#include <QString>
#include <QWidget>

class QLocalData;
class QRuntimeData;

// The browser plumbing every page window shares, over the dialog class the
// window is built on (the skinned dialog for the main window, a plain one for
// the others): it answers its page through a command dispatcher, holds the
// asked URL until the browser can load it (the last one wins), runs scripts,
// walks the browser's history and closes when the browser asks. A template,
// as the meta-object compiler takes none: the windows keep their own load
// signals and emit them from the two load hooks.
template <class Dialog>
class BrowserDialog : public Dialog, public virtual IJavaScriptBackend, public IPageWindow
{
public:
    QWebBrowser* GetBrowser() const { return browser; }

    // What the page commands use of this window.
    QWidget* PageWidget() override { return this; }
    void RunPageScript(const QString& script, bool mainFrameOnly) override
    {
        RunJavaScript(script, mainFrameOnly);
    }
    void PageGoBack() override { browser->GoBack(); }
    void PageGoForward() override { browser->GoFoward(); }

    // Loads now when the browser is ready, else remembers the URL (the last
    // one wins) for when it is. Always 0.
    virtual int LoadUrl(QString url)
    {
        if (browserReady)
            browser->LoadUrl(url);
        else
            pendingUrl = url;
        return 0;
    }
    void OnQuery(const QString& name, const QString& params, QString& result) override
    {
        dispatcher.Dispatch(name, params, result);
    }
    virtual void RunJavaScript(QString script, bool mainFrameOnly)
    {
        browser->RunJavaScript(script, mainFrameOnly);
    }
    void RunJavaScript(QString script) { RunJavaScript(script, true); }
    virtual void OnWebCanLoad()
    {
        browserReady = true;
        if (!pendingUrl.isEmpty()) {
            LoadUrl(pendingUrl);
            pendingUrl.clear();
        }
    }
    virtual void OnWebCanClose() { this->close(); }

protected:
    BrowserDialog(PageCommandDispatcher::Base base, QLocalData* localData_, QRuntimeData* runtimeData_,
                  QWidget* parent)
        : Dialog(parent), localData(localData_), runtimeData(runtimeData_),
          dispatcher(base, PageCommandContext{localData_, runtimeData_, &tools, this, this, {}, QString()})
    {
        if (localData != nullptr)
            this->setWindowIcon(ProgramIcon(localData));
    }

    // Called once the window's layout holds its browser: the browser's four
    // reports reach this window through its event queue, so a report sent
    // from inside a browser call is handled after that call has returned.
    void AttachBrowser(QWebBrowser* web)
    {
        browser = web;
        QObject::connect(
            web, &QWebBrowser::SgnCanLoad, this, [this] { OnWebCanLoad(); }, Qt::QueuedConnection);
        QObject::connect(
            web, &QWebBrowser::SgnCanClose, this, [this] { OnWebCanClose(); }, Qt::QueuedConnection);
        QObject::connect(
            web, &QWebBrowser::SgnLoadEnd, this, [this](int status) { OnBrowserLoadEnd(status); },
            Qt::QueuedConnection);
        QObject::connect(
            web, &QWebBrowser::SgnLoadError, this,
            [this](int code, QString url, QString text) { OnBrowserLoadError(code, url, text); },
            Qt::QueuedConnection);
        web->SetJavaScriptBackend(this);
    }

    virtual void OnBrowserLoadEnd(int httpStatusCode) = 0;
    virtual void OnBrowserLoadError(int errorCode, QString failedUrl, QString errorText) = 0;

    QLocalData* localData;
    QRuntimeData* runtimeData;
    QTools tools;
    QString pendingUrl;
    bool browserReady = false;

private:
    QWebBrowser* browser = nullptr;
    PageCommandDispatcher dispatcher;
};
