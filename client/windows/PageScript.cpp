#include "windows/PageScript.h"

namespace {

struct Texts
{
    const char* head;
    const char* tail;
};

const Texts& texts(PageScript::Pair pair)
{
    static const Texts five = {
        "try {\t\t\t\t\tif (window.util) {\t\t\t\t\twindow.util.message.onMessage('",
        "');\t\t\t\t\t}\t\t\t\t\t} catch (err) {\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t}"};
    static const Texts fiveSplit = {
        "try {\t\t\t\t\tif (window.util) {\t\t\t\t\twindow.util.message.onMessage(\t\t\t\t\t'",
        "');\t\t\t\t\t}\t\t\t\t\t} catch (err) {\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t}"};
    static const Texts six = {
        "try {\t\t\t\t\t\tif (window.util) {\t\t\t\t\t\twindow.util.message.onMessage('",
        "');\t\t\t\t\t\t}\t\t\t\t\t\t} catch (err) {\t\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t\t}"};
    static const Texts seven = {
        "try {\t\t\t\t\t\t\tif (window.util) {\t\t\t\t\t\t\t\twindow.util.message.onMessage('",
        "');\t\t\t\t\t\t\t}\t\t\t\t\t\t} catch (err) {\t\t\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t\t}"};
    switch (pair) {
    case PageScript::FiveTabs:
        return five;
    case PageScript::FiveTabsSplit:
        return fiveSplit;
    case PageScript::SixTabs:
        return six;
    case PageScript::SevenTabs:
    default:
        return seven;
    }
}

} // namespace

QString PageScript::Literal(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\'':
            out += QLatin1String("\\'");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case 0x2028:
            out += QLatin1String("\\u2028");
            break;
        case 0x2029:
            out += QLatin1String("\\u2029");
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

QString PageScript::Message(Pair pair, const QString& name, const QString& params)
{
    const Texts& t = texts(pair);
    return QLatin1String(t.head) + Literal(name) + QLatin1String("', '") + Literal(params) + QLatin1String(t.tail);
}

QString PageScript::Call(const QString& function, const QString& params)
{
    return function + QLatin1String("('") + Literal(params) + QLatin1String("')");
}
