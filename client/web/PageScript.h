#pragma once

#include <QString>

// Texts of the scripts the native side runs in a page.
//
// A page message calls window.util.message.onMessage(name, params) through one
// of four stored head/tail pairs that differ only in their runs of tabs (each
// window family keeps its own). Name and parameters come from pages, push
// bodies and the search box, so they are inserted as escaped string literals:
// the page receives exactly the text it was given, and no quote, backslash or
// line terminator in it can end the literal and run as script.
class PageScript
{
public:
    enum Pair
    {
        FiveTabs,          // main window's own messages, the login message
        FiveTabsSplitCall, // push-message relay
        SixTabs,           // main window's page commands
        SevenTabs          // page windows' page commands
    };

    static QString head(Pair pair);
    static QString tail(Pair pair);

    // head + name + "', '" + params + tail, both texts escaped for the
    // single-quoted literals the pairs open and close.
    static QString message(Pair pair, const QString& name, const QString& params);

    // The body of a JavaScript string literal (single or double quoted) that
    // evaluates to `text` exactly: backslash, both quotes, every control
    // character, U+2028, U+2029 and lone surrogates are escaped; everything
    // else is kept as it is.
    static QString escape(const QString& text);
    // `text` as a complete single-quoted literal.
    static QString literal(const QString& text);
};
