#pragma once

#include <QString>

class CefBrowserHandler;

// How a browser client reports to the widget that owns it. Every call
// arrives on the GUI thread.
class ICefBrowserHandlerListener
{
public:
    virtual ~ICefBrowserHandlerListener() = default;

    // The browser exists; URLs can be loaded.
    virtual void OnCanLoad(CefBrowserHandler* handler) = 0;
    // The browser has closed.
    virtual void OnCanClose(CefBrowserHandler* handler) = 0;
    // A page called native.query(name, params); `result` goes back to it.
    virtual void OnQuery(CefBrowserHandler* handler, const QString& name, const QString& params,
                         QString& result) = 0;
    // The main frame started loading.
    virtual void OnLoadStart(CefBrowserHandler* handler) = 0;
    // The main frame finished loading with this HTTP status.
    virtual void OnLoadEnd(CefBrowserHandler* handler, int httpStatusCode) = 0;
    // The main frame failed to load (the engine's network error code).
    virtual void OnLoadError(CefBrowserHandler* handler, int errorCode, const QString& failedUrl,
                             const QString& errorText) = 0;
};
