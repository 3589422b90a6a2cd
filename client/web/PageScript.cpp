#include "PageScript.h"

namespace {

QString tabs(int count)
{
    return QString(count, QLatin1Char('\t'));
}

} // namespace

QString PageScript::head(Pair pair)
{
    switch (pair) {
    case FiveTabs:
        return "try {" + tabs(5) + "if (window.util) {" + tabs(5) + "window.util.message.onMessage('";
    case FiveTabsSplitCall:
        return "try {" + tabs(5) + "if (window.util) {" + tabs(5) + "window.util.message.onMessage(" +
               tabs(5) + "'";
    case SixTabs:
        return "try {" + tabs(6) + "if (window.util) {" + tabs(6) + "window.util.message.onMessage('";
    case SevenTabs:
        return "try {" + tabs(7) + "if (window.util) {" + tabs(8) + "window.util.message.onMessage('";
    }
    return QString();
}

QString PageScript::tail(Pair pair)
{
    switch (pair) {
    case FiveTabs:
    case FiveTabsSplitCall:
        return "');" + tabs(5) + "}" + tabs(5) + "} catch (err) {" + tabs(5) + "console.log(err.message);" +
               tabs(5) + "}";
    case SixTabs:
        return "');" + tabs(6) + "}" + tabs(6) + "} catch (err) {" + tabs(6) + "console.log(err.message);" +
               tabs(6) + "}";
    case SevenTabs:
        return "');" + tabs(7) + "}" + tabs(6) + "} catch (err) {" + tabs(7) + "console.log(err.message);" +
               tabs(6) + "}";
    }
    return QString();
}

QString PageScript::message(Pair pair, const QString& name, const QString& params)
{
    return head(pair) + escape(name) + QStringLiteral("', '") + escape(params) + tail(pair);
}

QString PageScript::escape(const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(text.size() + text.size() / 8 + 4);
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        bool asCode = false;
        switch (u) {
        case u'\\':
            out += QLatin1String("\\\\");
            continue;
        case u'\'':
            out += QLatin1String("\\'");
            continue;
        case u'"':
            out += QLatin1String("\\\"");
            continue;
        case u'\n':
            out += QLatin1String("\\n");
            continue;
        case u'\r':
            out += QLatin1String("\\r");
            continue;
        case u'\t':
            out += QLatin1String("\\t");
            continue;
        default:
            break;
        }
        if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029) {
            asCode = true;
        } else if (c.isHighSurrogate()) {
            // A pair stays as it is; a high half without its low half is escaped.
            if (i + 1 < size && text.at(i + 1).isLowSurrogate()) {
                out += c;
                out += text.at(++i);
                continue;
            }
            asCode = true;
        } else if (c.isLowSurrogate()) {
            asCode = true;
        }
        if (asCode) {
            out += QLatin1String("\\u");
            out += QLatin1Char(hex[(u >> 12) & 0xf]);
            out += QLatin1Char(hex[(u >> 8) & 0xf]);
            out += QLatin1Char(hex[(u >> 4) & 0xf]);
            out += QLatin1Char(hex[u & 0xf]);
        } else {
            out += c;
        }
    }
    return out;
}

QString PageScript::literal(const QString& text)
{
    return QLatin1Char('\'') + escape(text) + QLatin1Char('\'');
}
