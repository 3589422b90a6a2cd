#include "CefBrowserHandler.h"

#include "BridgeAccess.h"
#include "BridgeScript.h"
#include "CefBrowserHandlerListener.h"
#include "Web.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#include <cstdio>

namespace {

int g_nextBrowserId = 0;

void printLine(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

CefBrowserHandler::CefBrowserHandler(ICefBrowserHandlerListener* listener, QWebEngineProfile* profile,
                                     QWidget* host, bool popup)
    : QWebEnginePage(profile, nullptr), listener_(listener), host_(host), popup_(popup)
{
    connect(this, &QWebEnginePage::loadingChanged, this, &CefBrowserHandler::OnLoadingChanged);
    connect(this, &QWebEnginePage::windowCloseRequested, this, &CefBrowserHandler::OnCloseRequested);
    connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
        QWebEngineCertificateError decision = error;
        const QWeb* web = QWeb::Instance();
        if (AcceptsCertificateError(decision.url(), decision.isOverridable(),
                                    web && web->Config().acceptLoopbackCertificates))
            decision.acceptCertificate();
        else
            decision.rejectCertificate();
    });
    if (!popup_)
        QMetaObject::invokeMethod(this, &CefBrowserHandler::OnAfterCreated, Qt::QueuedConnection);
}

CefBrowserHandler::~CefBrowserHandler()
{
    if (devTools_)
        delete devTools_.data();
}

bool CefBrowserHandler::AcceptsCertificateError(const QUrl& url, bool overridable, bool acceptLoopback)
{
    return acceptLoopback && overridable && url.scheme() == QLatin1String("https") &&
           url.host() == QLatin1String("127.0.0.1");
}

QWebEnginePage* CefBrowserHandler::GetBrowser()
{
    QMutexLocker locker(&lock_);
    return browserOpen_ ? this : nullptr;
}

void CefBrowserHandler::PrepareToCloseBrowser()
{
    QMutexLocker locker(&lock_);
    if (!browserOpen_)
        return;
    printLine("[CefBrowserHandler::PrepareToCloseBrowser]");
    // The page's unload handlers run first; the engine then asks to close
    // the window (windowCloseRequested), which ends the browser.
    triggerAction(QWebEnginePage::RequestClose);
    if (!closeTimer_) {
        closeTimer_ = new QTimer(this);
        closeTimer_->setSingleShot(true);
        connect(closeTimer_, &QTimer::timeout, this, &CefBrowserHandler::OnCloseRequested);
    }
    closeTimer_->start(kCloseTimeoutMs);
}

void CefBrowserHandler::ShowDevTools()
{
    QMutexLocker locker(&lock_);
    if (!browserOpen_)
        return;
    if (!devTools_) {
        devTools_ = new QWebEngineView(host_);
        devTools_->setWindowFlags(Qt::Window);
        devTools_->setAttribute(Qt::WA_DeleteOnClose);
        devTools_->resize(1000, 700);
        setDevToolsPage(devTools_->page());
    }
    devTools_->show();
    devTools_->raise();
}

void CefBrowserHandler::GoBack()
{
    QMutexLocker locker(&lock_);
    if (browserOpen_ && history()->canGoBack())
        triggerAction(QWebEnginePage::Back);
}

void CefBrowserHandler::GoForward()
{
    QMutexLocker locker(&lock_);
    if (browserOpen_ && history()->canGoForward())
        triggerAction(QWebEnginePage::Forward);
}

void CefBrowserHandler::NotifyCanLoad()
{
    QMutexLocker locker(&lock_);
    if (listener_)
        listener_->OnCanLoad(this);
}

void CefBrowserHandler::NotifyCanClose()
{
    QMutexLocker locker(&lock_);
    if (listener_)
        listener_->OnCanClose(this);
}

int CefBrowserHandler::GetBrowserId()
{
    QMutexLocker locker(&lock_);
    return browserId_;
}

bool CefBrowserHandler::IsClosing()
{
    QMutexLocker locker(&lock_);
    return closing_;
}

void CefBrowserHandler::OnAfterCreated()
{
    QMutexLocker locker(&lock_);
    if (browserId_ != 0 || popup_)
        return;
    printLine("[CefBrowserHandler::OnAfterCreated]");
    browserOpen_ = true;
    browserId_ = ++g_nextBrowserId;
    if (listener_)
        listener_->OnCanLoad(this);
}

bool CefBrowserHandler::DoClose()
{
    QMutexLocker locker(&lock_);
    if (browserOpen_) {
        printLine("[CefBrowserHandler::DoClose]");
        closing_ = true;
    }
    return false;
}

void CefBrowserHandler::OnBeforeClose()
{
    QMutexLocker locker(&lock_);
    if (!browserOpen_)
        return;
    printLine("[CefBrowserHandler::OnBeforeClose]");
    browserOpen_ = false;
    if (closeTimer_)
        closeTimer_->stop();
    // A closed browser runs nothing more: its page stops and leaves its document.
    triggerAction(QWebEnginePage::Stop);
    setUrl(QUrl(QStringLiteral("about:blank")));
    if (listener_)
        listener_->OnCanClose(this);
}

void CefBrowserHandler::OnCloseRequested()
{
    if (popup_)
        return; // the popup's own window closes itself
    DoClose();
    OnBeforeClose();
}

void CefBrowserHandler::OnLoadingChanged(const QWebEngineLoadingInfo& info)
{
    {
        QMutexLocker locker(&lock_);
        if (!browserOpen_ || !listener_)
            return;
    }
    const QByteArray url = info.url().toString().toUtf8();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        std::printf("[CefBrowserHandler::OnLoadStart] URL = %s\n", url.constData());
        std::fflush(stdout);
        listener_->OnLoadStart(this);
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus: {
        // A finished load carries its HTTP status where the engine tells it.
        const int status =
            info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain && info.errorCode() > 0
                ? info.errorCode()
                : 200;
        std::printf("[CefBrowserHandler::OnLoadEnd] Status = %d, URL = %s\n", status, url.constData());
        std::fflush(stdout);
        listener_->OnLoadEnd(this, status);
        break;
    }
    case QWebEngineLoadingInfo::LoadFailedStatus:
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
            // An HTTP error status is a page that loaded, with that status.
            std::printf("[CefBrowserHandler::OnLoadEnd] Status = %d, URL = %s\n", info.errorCode(),
                        url.constData());
            std::fflush(stdout);
            listener_->OnLoadEnd(this, info.errorCode());
        } else {
            listener_->OnLoadError(this, info.errorCode(), info.url().toString(), info.errorString());
            // The engine shows its error page in place of the page, and that
            // load ends too (without an HTTP status): windows that wait for
            // the end of their page's load learn that it is over.
            std::printf("[CefBrowserHandler::OnLoadEnd] Status = %d, URL = %s\n", 0, url.constData());
            std::fflush(stdout);
            listener_->OnLoadEnd(this, 0);
        }
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // A load cut short by another or by a stop ends as aborted.
        listener_->OnLoadError(this, -3, info.url().toString(), QString());
        break;
    }
}

bool CefBrowserHandler::javaScriptPrompt(const QUrl& securityOrigin, const QString& msg,
                                         const QString& defaultValue, QString* result)
{
    if (msg != BridgeScript::marker())
        return QWebEnginePage::javaScriptPrompt(securityOrigin, msg, defaultValue, result);

    // Held for the whole call: the window's command may come back into this
    // browser (run script, load, close) on the same thread.
    QMutexLocker locker(&lock_);
    *result = QLatin1String("");
    if (!listener_)
        return true;
    if (!QBridgeAccess::Allows(securityOrigin, url())) {
        qDebug() << "[CefBrowserHandler] page call refused for origin" << securityOrigin.toString();
        return true;
    }
    const QJsonArray call = QJsonDocument::fromJson(defaultValue.toUtf8()).array();
    const QString name = call.at(0).toString();
    const QString params = call.at(1).toString();
    QString answer = QLatin1String("");
    listener_->OnQuery(this, name, params, answer);
    *result = answer.isNull() ? QLatin1String("") : answer;
    return true;
}

QWebEnginePage* CefBrowserHandler::createWindow(WebWindowType type)
{
    Q_UNUSED(type);
    if (!host_)
        return nullptr;
    // A page's popup is a window of its own on the same profile, with the
    // same bridge rules; it goes with the widget that opened it.
    auto* view = new QWebEngineView(host_);
    view->setWindowFlags(Qt::Window);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setAcceptDrops(false);
    auto* popup = new CefBrowserHandler(listener_, profile(), host_, true);
    popup->setParent(view);
    view->setPage(popup);
    connect(popup, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    view->resize(800, 600);
    view->show();
    return popup;
}

void CefBrowserHandler::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                                 int lineNumber, const QString& sourceID)
{
    qDebug().noquote() << "[page console]" << int(level)
                       << sourceID + QLatin1Char(':') + QString::number(lineNumber) << message;
}
