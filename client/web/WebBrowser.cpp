#include "WebBrowser.h"

#include "BridgeScript.h"
#include "CefBrowserHandler.h"
#include "JavaScriptBackend.h"
#include "Web.h"

#include <QDebug>
#include <QFocusEvent>
#include <QResizeEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <exception>

QWebBrowser::QWebBrowser(QWidget* parent, State* state) : QWidget(nullptr), state_(state ? state : new State)
{
    Q_UNUSED(parent);
    // The browser is made from the event loop, after the window has put this
    // widget into its layout.
    connect(this, &QWebBrowser::SgnParentCreated, this, &QWebBrowser::CreateInternalBrowser,
            Qt::QueuedConnection);
    setFocusPolicy(Qt::StrongFocus);
    // No native window of our own: a forced native parent chain is what makes
    // an embedded web view paint black; the web view brings its own surface.
    emit SgnParentCreated();
}

QWebBrowser::~QWebBrowser()
{
    // The view before its page, the page before the profile (QWeb).
    delete view_;
    view_ = nullptr;
    delete state_->handler;
    state_->handler = nullptr;
}

void QWebBrowser::SetJavaScriptBackend(IJavaScriptBackend* backend)
{
    state_->backend = backend;
}

CefBrowserHandler* QWebBrowser::Handler() const
{
    return state_->handler;
}

QWebEngineView* QWebBrowser::View() const
{
    return view_;
}

void QWebBrowser::CreateInternalBrowser()
{
    if (state_->handler)
        return;
    QWeb* web = QWeb::Instance();
    if (!web || !web->Profile())
        return; // no engine: the widget stays empty, as a browser that never came

    auto* handler = new CefBrowserHandler(this, web->Profile(), this);
    state_->handler = handler;

    QWebEngineSettings* settings = handler->settings();
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, true);

    view_ = new QWebEngineView(this);
    view_->setPage(handler);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setAcceptDrops(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);
    setFocusProxy(view_);
}

void QWebBrowser::OnCanLoad(CefBrowserHandler*)
{
    emit SgnCanLoad();
}

void QWebBrowser::OnCanClose(CefBrowserHandler*)
{
    emit SgnCanClose();
}

void QWebBrowser::OnLoadStart(CefBrowserHandler*)
{
    emit SgnLoadStart();
}

void QWebBrowser::OnLoadEnd(CefBrowserHandler*, int httpStatusCode)
{
    emit SgnLoadEnd(httpStatusCode);
}

void QWebBrowser::OnLoadError(CefBrowserHandler*, int errorCode, const QString& failedUrl,
                              const QString& errorText)
{
    emit SgnLoadError(errorCode, failedUrl, errorText);
}

void QWebBrowser::OnQuery(CefBrowserHandler*, const QString& name, const QString& params, QString& result)
{
    if (!state_->backend)
        return;
    QString answer = QLatin1String("");
    try {
        state_->backend->OnQuery(name, params, answer);
    } catch (const std::exception& error) {
        // An exception would unwind into the engine's prompt handling and end
        // the process; whatever a window's own command lets escape, the page
        // gets the empty answer.
        qDebug() << "[QWebBrowser] page command" << name << "failed:" << error.what();
        answer = QLatin1String("");
    }
    result = answer;
}

void QWebBrowser::PrepareToCloseBrowser()
{
    if (state_->handler)
        state_->handler->PrepareToCloseBrowser();
}

void QWebBrowser::ShowDevTool()
{
    if (state_->handler)
        state_->handler->ShowDevTools();
}

void QWebBrowser::LoadUrl(QString url)
{
    if (!state_->handler || !state_->handler->GetBrowser())
        return;
    state_->handler->load(QUrl(url));
}

void QWebBrowser::RunJavaScript(QString script, bool mainFrameOnly)
{
    if (!state_->handler || !state_->handler->GetBrowser())
        return;
    if (!mainFrameOnly)
        state_->handler->runJavaScript(BridgeScript::runInChildFrames(script), QWebEngineScript::MainWorld);
    state_->handler->runJavaScript(script, QWebEngineScript::MainWorld);
}

void QWebBrowser::RunJavaScript(QString script)
{
    RunJavaScript(script, true);
}

void QWebBrowser::GoBack()
{
    if (state_->handler)
        state_->handler->GoBack();
}

void QWebBrowser::GoFoward()
{
    if (state_->handler)
        state_->handler->GoForward();
}

void QWebBrowser::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    if (event->gotFocus() && view_ && state_->handler && state_->handler->GetBrowser())
        view_->setFocus(event->reason());
}

void QWebBrowser::resizeEvent(QResizeEvent* event)
{
    // The view follows through the layout; nothing to place by hand.
    QWidget::resizeEvent(event);
}
