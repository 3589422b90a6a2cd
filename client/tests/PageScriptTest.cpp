#include "web/PageScript.h"

#include <QJSEngine>
#include <QJSValue>

#include <gtest/gtest.h>

namespace {

// A JavaScript engine is the judge of what a literal means, so the test does
// not share the escaper's idea of JavaScript syntax.
QString evaluate(const QString& script)
{
    QJSEngine engine;
    const QJSValue value = engine.evaluate(script);
    EXPECT_FALSE(value.isError()) << value.toString().toStdString();
    return value.toString();
}

TEST(PageScript, LiteralsEvaluateToTheExactText)
{
    const QString cases[] = {
        QString(),
        QStringLiteral("plain text"),
        QStringLiteral("it's \"quoted\" and `ticked`"),
        QStringLiteral("back\\slash \\' \\n not escapes"),
        QStringLiteral("line\nbreak\r\nand\ttab"),
        QString::fromUtf8("separators \u2028 and \u2029 inside"),
        QString::fromUtf8("中文 Ελληνικά العربية 😀👍🏽"),
        QStringLiteral("'); alert(1); ('"),
        QStringLiteral("</script><script>x()</script>"),
        QString(QChar(0)) + QStringLiteral("nul and \x01\x1f\x7f controls"),
        QString(QChar(0xD800)) + QStringLiteral(" lone high, lone low ") + QChar(0xDC00),
    };
    for (const QString& text : cases) {
        EXPECT_EQ(evaluate(PageScript::literal(text)), text) << text.toStdString();
        EXPECT_EQ(evaluate('"' + PageScript::escape(text) + '"'), text) << text.toStdString();
    }
}

TEST(PageScript, EscapedTextHoldsNoLineTerminatorOrBareQuote)
{
    const QString text = QString::fromUtf8("a'b\"c\\d\ne\rf\u2028g\u2029h");
    const QString escaped = PageScript::escape(text);
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        const char16_t c = escaped.at(i).unicode();
        EXPECT_NE(c, u'\n');
        EXPECT_NE(c, u'\r');
        EXPECT_NE(c, 0x2028);
        EXPECT_NE(c, 0x2029);
        if (c == u'\'' || c == u'"') {
            // Every quote is preceded by an odd run of backslashes.
            qsizetype run = 0;
            while (i - 1 - run >= 0 && escaped.at(i - 1 - run) == u'\\')
                ++run;
            EXPECT_EQ(run % 2, 1) << "bare quote at " << i;
        }
    }
}

TEST(PageScript, PairsKeepTheirExactTexts)
{
    const QString five = QStringLiteral(
        "');\t\t\t\t\t}\t\t\t\t\t} catch (err) {\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t}");
    struct Case
    {
        PageScript::Pair pair;
        QString head;
        QString tail;
    };
    const Case cases[] = {
        {PageScript::FiveTabs,
         QStringLiteral("try {\t\t\t\t\tif (window.util) {\t\t\t\t\twindow.util.message.onMessage('"), five},
        {PageScript::FiveTabsSplitCall,
         QStringLiteral(
             "try {\t\t\t\t\tif (window.util) {\t\t\t\t\twindow.util.message.onMessage(\t\t\t\t\t'"),
         five},
        {PageScript::SixTabs,
         QStringLiteral("try {\t\t\t\t\t\tif (window.util) {\t\t\t\t\t\twindow.util.message.onMessage('"),
         QStringLiteral("');\t\t\t\t\t\t}\t\t\t\t\t\t} catch (err) "
                        "{\t\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t\t}")},
        {PageScript::SevenTabs,
         QStringLiteral(
             "try {\t\t\t\t\t\t\tif (window.util) {\t\t\t\t\t\t\t\twindow.util.message.onMessage('"),
         QStringLiteral("');\t\t\t\t\t\t\t}\t\t\t\t\t\t} catch (err) "
                        "{\t\t\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t\t}")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PageScript::head(c.pair), c.head);
        EXPECT_EQ(PageScript::tail(c.pair), c.tail);
        // Plain texts arrive exactly as they always did.
        EXPECT_EQ(PageScript::message(c.pair, QStringLiteral("Login"), QString()),
                  c.head + QStringLiteral("Login', '") + c.tail);
    }
}

TEST(PageScript, MessageDeliversHostileNameAndParamsIntact)
{
    const QString name = QStringLiteral("na'me\"\n");
    const QString params = QString::fromUtf8("{\"a\":\"it's\\n\"}\r\n\u2028'); window.hacked = 1; ('");
    for (PageScript::Pair pair :
         {PageScript::FiveTabs, PageScript::FiveTabsSplitCall, PageScript::SixTabs, PageScript::SevenTabs}) {
        QJSEngine engine;
        engine.evaluate(QStringLiteral("var got = []; var window = { util: { message: { onMessage: "
                                       "function (n, p) { got.push(n, p); } } } };"));
        const QJSValue run = engine.evaluate(PageScript::message(pair, name, params));
        ASSERT_FALSE(run.isError()) << run.toString().toStdString();
        EXPECT_EQ(engine.evaluate(QStringLiteral("got.length")).toInt(), 2);
        EXPECT_EQ(engine.evaluate(QStringLiteral("got[0]")).toString(), name);
        EXPECT_EQ(engine.evaluate(QStringLiteral("got[1]")).toString(), params);
        EXPECT_TRUE(engine.evaluate(QStringLiteral("window.hacked")).isUndefined());
    }
}

} // namespace
