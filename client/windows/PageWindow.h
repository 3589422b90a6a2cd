#pragma once

#include <QString>

class QWidget;

// What the page commands need of the window that shows the page. MainDialog
// and QWebDialog implement it; tests give a plain widget and record scripts.
class IPageWindow
{
public:
    virtual ~IPageWindow() = default;
    // The top-level widget the window commands hide, minimise, move and resize.
    virtual QWidget* PageWidget() = 0;
    // The window's RunJavaScript: main frame only, or every named frame and
    // then the main frame.
    virtual void RunPageScript(const QString& script, bool mainFrameOnly) = 0;
    // Browser history; nothing when the window has no browser.
    virtual void PageGoBack() = 0;
    virtual void PageGoForward() = 0;
};
