#pragma once

#include <QPointer>
#include <QRecursiveMutex>
#include <QString>
#include <QWebEnginePage>

class ICefBrowserHandlerListener;
class QTimer;
class QUrl;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

// The browser client of one browser widget, and the page bridge: it answers
// every native.query(name, params) of its page's frames synchronously with
// the listener's answer (the owning window's IJavaScriptBackend), reports the
// browser's creation, close and main-frame loads to the listener, and keeps
// drags and the context menu away from the page.
//
// The name says its role, whatever engine is underneath: here it is the
// QWebEnginePage the widget's view shows. "The browser" is that page while it
// is open: from its creation (reported from the event loop, as the engine
// always created browsers asynchronously) until it has closed.
class CefBrowserHandler : public QWebEnginePage
{
    Q_OBJECT
public:
    // How long a close request may wait for the page's unload handlers before
    // the browser counts as closed anyway (a hung or crashed renderer never
    // answers, and the window waits for the close to finish).
    static constexpr int kCloseTimeoutMs = 3000;

    // `host` is the widget whose windows (popups, developer tools) this
    // browser may open; `popup` marks a page opened by another page: it
    // answers page calls but is never recorded and reports nothing.
    CefBrowserHandler(ICefBrowserHandlerListener* listener, QWebEngineProfile* profile, QWidget* host,
                      bool popup = false);
    ~CefBrowserHandler() override;

    // This page while the browser is open, null before and after.
    QWebEnginePage* GetBrowser();
    void PrepareToCloseBrowser();
    void ShowDevTools();
    virtual void GoBack();
    virtual void GoForward();
    virtual void NotifyCanLoad();
    virtual void NotifyCanClose();
    int GetBrowserId();
    bool IsClosing();

    // The decision on a certificate error: only https://127.0.0.1, only an
    // error the engine allows to override, only when a test asked for it.
    static bool AcceptsCertificateError(const QUrl& url, bool overridable, bool acceptLoopback);

protected:
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;

private:
    void OnAfterCreated();
    bool DoClose();
    void OnBeforeClose();
    void OnLoadingChanged(const QWebEngineLoadingInfo& info);
    void OnCloseRequested();

    ICefBrowserHandlerListener* listener_;
    QWidget* host_;
    bool popup_;
    bool browserOpen_ = false;
    int browserId_ = 0;
    bool closing_ = false;
    QTimer* closeTimer_ = nullptr;
    QPointer<QWebEngineView> devTools_;
    QRecursiveMutex lock_;
};
