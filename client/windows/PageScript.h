#pragma once

#include <QString>

// The scripts through which native code calls into a page. The message
// script calls window.util.message.onMessage(name, params) when the page has
// window.util and logs any exception to the page console. The four stored
// forms differ only in their runs of tabs; which window uses which is fixed.
//
// Name and parameters are written into single-quoted string literals with
// quotes, backslashes and line breaks escaped: a text holding them still
// reaches the page whole, and no text can end the literal and run as script
// in a page that holds the native bridge.
class PageScript
{
public:
    enum Pair
    {
        FiveTabs,      // window moves, the Login message, the main window's own messages
        FiveTabsSplit, // the main window's push-message relay
        SixTabs,       // MainDialog's and the main window's commands
        SevenTabs,     // QWebDialog's commands
    };

    static QString Message(Pair pair, const QString& name, const QString& params);
    // function('params'), for the page functions the main window calls.
    static QString Call(const QString& function, const QString& params);
    // The text as the body of a single-quoted JavaScript string literal.
    static QString Literal(const QString& text);
};
