#pragma once

#include "CefBrowserHandlerListener.h"

#include <QString>
#include <QWidget>

#include <memory>

class CefBrowserHandler;
class IJavaScriptBackend;
class QFocusEvent;
class QResizeEvent;
class QWebEngineView;

// The widget one browser lives in. Every page window holds one: it creates
// the browser once the window has placed it, loads URLs and runs script in
// the page, turns the browser client's reports into signals, and hands each
// page call to the window's IJavaScriptBackend.
class QWebBrowser : public QWidget, public virtual ICefBrowserHandlerListener
{
    Q_OBJECT
public:
    // The widget's state: its browser client and the window that answers
    // page calls (not owned).
    struct State
    {
        CefBrowserHandler* handler = nullptr;
        IJavaScriptBackend* backend = nullptr;
    };

    // `parent` is not used: the widget gets its parent from the layout that
    // takes it.
    explicit QWebBrowser(QWidget* parent = nullptr, State* state = nullptr);
    ~QWebBrowser() override;

    void SetJavaScriptBackend(IJavaScriptBackend* backend);

    // The browser client, null until CreateInternalBrowser; and its view.
    CefBrowserHandler* Handler() const;
    QWebEngineView* View() const;

    void OnCanLoad(CefBrowserHandler* handler) override;
    void OnCanClose(CefBrowserHandler* handler) override;
    void OnQuery(CefBrowserHandler* handler, const QString& name, const QString& params,
                 QString& result) override;
    void OnLoadStart(CefBrowserHandler* handler) override;
    void OnLoadEnd(CefBrowserHandler* handler, int httpStatusCode) override;
    void OnLoadError(CefBrowserHandler* handler, int errorCode, const QString& failedUrl,
                     const QString& errorText) override;

signals:
    void SgnCanLoad();
    void SgnCanClose();
    void SgnLoadStart();
    void SgnLoadEnd(int httpStatusCode);
    void SgnLoadError(int errorCode, QString failedUrl, QString errorText);
    void SgnParentCreated();

public slots:
    void PrepareToCloseBrowser();
    void ShowDevTool();
    virtual void LoadUrl(QString url);
    // true: the main frame only; false: every frame the main frame can reach
    // (children first, in document order), then the main frame.
    virtual void RunJavaScript(QString script, bool mainFrameOnly);
    void RunJavaScript(QString script);
    void GoBack();
    void GoFoward();
    void CreateInternalBrowser();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::unique_ptr<State> state_;
    QWebEngineView* view_ = nullptr;
};
