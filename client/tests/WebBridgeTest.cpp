// The page bridge, page messages and the browser's life on the real web
// engine, offscreen, with pages served over https from 127.0.0.1.

#include "web/EventWait.h"
#include "web/PageServer.h"
#include "web/BridgeAccess.h"
#include "web/CefBrowserHandler.h"
#include "web/PageScript.h"
#include "web/Web.h"
#include "web/WebBrowser.h"
#include "windows/WebDialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kWaitMs = 15000;

// A page window whose own commands echo and record, in front of the page
// window's command set, as the real page windows put theirs.
class RecordingDialog : public QWebDialog
{
public:
    RecordingDialog() : QWebDialog(nullptr, nullptr, nullptr) {}

    struct Call
    {
        QString name;
        QString params;
    };
    QList<Call> calls;
    QList<QJsonObject> reports;

    void OnQuery(const QString& name, const QString& params, QString& result) override
    {
        calls.append({name, params});
        if (name == QLatin1String("Echo"))
            result = params;
        else if (name == QLatin1String("Describe"))
            result = QLatin1Char('[') + name + QLatin1Char('|') + params + QLatin1Char(']');
        else if (name == QLatin1String("Report")) {
            reports.append(QJsonDocument::fromJson(params.toUtf8()).object());
            result = QStringLiteral("reported");
        } else
            QWebDialog::OnQuery(name, params, result);
    }

    QList<QJsonObject> reportsOf(const QString& frame) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : reports)
            if (r.value(QLatin1String("frame")).toString() == frame)
                out.append(r);
        return out;
    }
};

// The engine writes its profile files for a while after the profile is gone,
// until the process ends; their folders go with the process, not the test.
QString scratchFolder(const char* name)
{
    static QTemporaryDir root;
    return root.isValid() ? root.filePath(QString::fromLatin1(name)) : QString();
}

class WebEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = scratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(folder_.isEmpty());
        ASSERT_TRUE(QDir().mkpath(folder_));
        QString error;
        ASSERT_TRUE(service_.start(&error)) << error.toStdString();
        QWebConfig config;
        config.cachePath = folder_ + QStringLiteral("/profile");
        config.acceptLoopbackCertificates = true;
        web_ = std::make_unique<QWeb>(config);
        QBridgeAccess::SetServiceDomain(service_.host());
    }

    void TearDown() override
    {
        dialog_.reset();
        if (web_)
            web_->Shutdown();
        web_.reset();
        service_.stop();
        QBridgeAccess::SetServiceDomain(QString());
        QBridgeAccess::SetLocalRoot(QString());
    }

    // Page windows load and talk to their pages while still hidden (the login
    // window is shown only after its page has started).
    RecordingDialog* openDialog(const QString& url)
    {
        dialog_ = std::make_unique<RecordingDialog>();
        dialog_->LoadUrl(url);
        return dialog_.get();
    }

    bool waitForReports(RecordingDialog* dialog, const QString& frame, int count)
    {
        return waitUntil([&] { return dialog->reportsOf(frame).size() >= count; }, kWaitMs);
    }

    QString folder_;
    PageServer service_;
    std::unique_ptr<QWeb> web_;
    std::unique_ptr<RecordingDialog> dialog_;
};

// Quotes, backslashes, line terminators, non-BMP text and a closing script tag.
const char kHostileJs[] = R"('a\'b"c\\d\ne\r\nf\u2028g\u2029h \u4e2d \ud83d\ude00 <\/script>')";
QString hostileText()
{
    return QString::fromUtf8("a'b\"c\\d\ne\r\nf\u2028g\u2029h 中 😀 </script>");
}

QByteArray callerPage(const char* frame, const QByteArray& extraBody = QByteArray())
{
    return QByteArray(R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(function () {
  var hostile = )") +
           kHostileJs + R"(;
  var order = [];
  Promise.resolve().then(function () { order.push('microtask'); });
  setTimeout(function () { order.push('task'); }, 0);
  var echoed = native.query('Echo', hostile);
  order.push('answered');
  var out = {
    frame: ')" +
           frame + R"(',
    exact: echoed === hostile,
    synchronous: order.join(',') === 'answered',
    noArguments: native.query(),
    numberName: native.query(5, 'x'),
    nameOnly: native.query('Describe'),
    unknownType: typeof native.query('NoSuchCommand', 'x'),
    userAgent: navigator.userAgent,
    language: navigator.language
  };
  var big = new Array(1024 * 1024 + 1).join('\u4e2d');
  out.bigExact = native.query('Echo', big) === big;
  window.prompt = function () { return 'hijacked'; };
  out.afterPromptReplaced = native.query('Echo', 'still answered');
  if (window.top === window) window.open('/popup.html');
  native.query('Report', JSON.stringify(out));
})();
</script>)" +
           extraBody + "</body></html>";
}

TEST_F(WebEngineTest, PageCallsGetExactAnswersSynchronouslyFromMainFrameAndIframe)
{
    service_.setPage(QStringLiteral("/main.html"),
                     callerPage("main", R"(<iframe src="/child.html"></iframe>)"));
    service_.setPage(QStringLiteral("/child.html"), callerPage("child"));
    service_.setPage(QStringLiteral("/popup.html"), R"(<!doctype html><script>
native.query('Report', JSON.stringify({frame: 'popup', answer: native.query('Echo', 'popup')}));
</script>)");
    RecordingDialog* dialog = openDialog(service_.url(QStringLiteral("/main.html")));

    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("main"), 1));
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("child"), 1));
    // A popup the page opens has the bridge too, answered by the same window.
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("popup"), 1));
    EXPECT_EQ(dialog->reportsOf(QStringLiteral("popup")).first().value("answer").toString(),
              QStringLiteral("popup"));
    for (const QString& frame : {QStringLiteral("main"), QStringLiteral("child")}) {
        SCOPED_TRACE(frame.toStdString());
        const QJsonObject r = dialog->reportsOf(frame).first();
        EXPECT_TRUE(r.value("exact").toBool());
        EXPECT_TRUE(r.value("synchronous").toBool());
        EXPECT_EQ(r.value("noArguments").toString(), QString());
        EXPECT_EQ(r.value("numberName").toString(), QString());
        EXPECT_EQ(r.value("nameOnly").toString(), QStringLiteral("[Describe|]"));
        EXPECT_EQ(r.value("unknownType").toString(), QStringLiteral("string"));
        EXPECT_TRUE(r.value("bigExact").toBool());
        EXPECT_EQ(r.value("afterPromptReplaced").toString(), QStringLiteral("still answered"));
        EXPECT_EQ(r.value("userAgent").toString(), QStringLiteral("NMQT-PC-Client"));
        EXPECT_EQ(r.value("language").toString(), QStringLiteral("zh-CN"));
    }
    // The window saw the exact texts: the hostile one whole, and empty name
    // and parameters for calls without a text name.
    int hostileCalls = 0, emptyCalls = 0;
    for (const RecordingDialog::Call& call : dialog->calls) {
        if (call.name == QLatin1String("Echo") && call.params == hostileText())
            ++hostileCalls;
        if (call.name.isEmpty() && call.params.isEmpty())
            ++emptyCalls;
    }
    EXPECT_EQ(hostileCalls, 2);
    EXPECT_EQ(emptyCalls, 4);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(service_.lastRequest(QStringLiteral("/child.html")).contains("User-Agent: NMQT-PC-Client"));
}

// A frame that hands what it got to the service page, which reports it: a
// frame of another origin cannot report by itself.
const char kRelayToReport[] = R"(<script>
window.addEventListener('message', function (e) { native.query('Report', e.data); });
</script>)";

QByteArray foreignFrame()
{
    return R"(<!doctype html><script>
var r = native.query('Echo', 'from a foreign frame');
parent.postMessage(JSON.stringify({frame: 'foreign', answer: r, type: typeof r}), '*');
</script>)";
}

QByteArray titlePage(const char* label)
{
    return QByteArray(R"(<!doctype html><script>
document.title = 'answer[' + native.query('Echo', ')") +
           label + R"(') + ']';
</script>)";
}

bool wroteFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

TEST_F(WebEngineTest, OnlyTheServiceAndTheProgramsOwnPagesReachTheWindow)
{
    PageServer foreign;
    QString error;
    ASSERT_TRUE(foreign.start(&error)) << error.toStdString();
    foreign.setPage(QStringLiteral("/frame.html"), foreignFrame());
    foreign.setPage(QStringLiteral("/top.html"), titlePage("foreign top"));
    service_.setPage(QStringLiteral("/main.html"), QByteArray(kRelayToReport) + R"(<iframe src=")" +
                                                       foreign.url("/frame.html").toUtf8() +
                                                       R"("></iframe>)");
    RecordingDialog* dialog = openDialog(service_.url(QStringLiteral("/main.html")));

    // A frame of another origin inside the service page gets "" and its call
    // never reaches the window.
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("foreign"), 1));
    const QJsonObject framed = dialog->reportsOf(QStringLiteral("foreign")).first();
    EXPECT_EQ(framed.value("answer").toString(), QString());
    EXPECT_EQ(framed.value("type").toString(), QStringLiteral("string"));

    // So does a main frame that went to another origin.
    QWebEnginePage* page = dialog->GetBrowser()->Handler();
    dialog->LoadUrl(foreign.url(QStringLiteral("/top.html")));
    ASSERT_TRUE(waitUntil([&] { return page->title() == QLatin1String("answer[]"); }, kWaitMs))
        << page->title().toStdString();

    // The program's own local pages may call; a local page elsewhere may not.
    const QString programFolder = folder_ + QStringLiteral("/program");
    QBridgeAccess::SetLocalRoot(programFolder);
    const QString inside = programFolder + QStringLiteral("/pages/local.html");
    const QString outside = folder_ + QStringLiteral("/elsewhere/local.html");
    ASSERT_TRUE(wroteFile(inside, titlePage("local inside")));
    ASSERT_TRUE(wroteFile(outside, titlePage("local outside")));
    dialog->LoadUrl(QUrl::fromLocalFile(inside).toString());
    ASSERT_TRUE(waitUntil([&] { return page->title() == QLatin1String("answer[local inside]"); }, kWaitMs))
        << page->title().toStdString();
    dialog->LoadUrl(QUrl::fromLocalFile(outside).toString());
    ASSERT_TRUE(waitUntil([&] { return page->title() == QLatin1String("answer[]"); }, kWaitMs))
        << page->title().toStdString();

    for (const RecordingDialog::Call& call : dialog->calls) {
        EXPECT_NE(call.params, QStringLiteral("from a foreign frame"));
        EXPECT_NE(call.params, QStringLiteral("foreign top"));
        EXPECT_NE(call.params, QStringLiteral("local outside"));
    }
}

// Every frame records what onMessage received; a frame of another origin
// hands its reports to the service page to tell. A "ping" from the parent is
// answered with a "pong" behind whatever the frame posted before.
QByteArray messageFrame(const char* frame, const QByteArray& children = QByteArray())
{
    return QByteArray(R"(<!doctype html><meta charset="utf-8"><script>
function report(text) {
  if (native.query('Report', text) !== 'reported' && window.parent !== window) window.parent.postMessage(text, '*');
}
window.util = { message: { onMessage: function (name, params) {
  report(JSON.stringify({frame: ')") +
           frame + R"(', name: name, params: params}));
} } };
window.addEventListener('message', function (e) {
  if (e.data === 'ping') window.parent.postMessage(JSON.stringify({frame: 'pong'}), '*');
});
report(JSON.stringify({frame: 'ready'}));
</script>)" +
           children;
}

TEST_F(WebEngineTest, MessagesReachEveryFrameOfTheServiceIntact)
{
    PageServer foreign;
    QString error;
    ASSERT_TRUE(foreign.start(&error)) << error.toStdString();
    foreign.setPage(QStringLiteral("/frame.html"), messageFrame("foreign"));
    service_.setPage(
        QStringLiteral("/main.html"),
        QByteArray(kRelayToReport) +
            messageFrame("main", R"(<iframe src="/a.html"></iframe><iframe src="/b.html"></iframe>)"
                                 R"(<iframe src=")" +
                                     foreign.url("/frame.html").toUtf8() + R"("></iframe>)"));
    service_.setPage(QStringLiteral("/a.html"), messageFrame("a", R"(<iframe src="/a1.html"></iframe>)"));
    service_.setPage(QStringLiteral("/a1.html"), messageFrame("a1"));
    service_.setPage(QStringLiteral("/b.html"), messageFrame("b"));
    RecordingDialog* dialog = openDialog(service_.url(QStringLiteral("/main.html")));
    // main, a, a1, b and, through the service page, the foreign frame: every
    // frame has its onMessage before the messages go out.
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("ready"), 5));

    const QString name = QStringLiteral("Msg'\"\\\n");
    const QString params =
        QString::fromUtf8("{\"k\":\"it's\"}\r\n\u2028\u2029'); native.query('Report', 'injected'); ('");
    // A page window's BroadcastMsg, as any of its pages would send it.
    const QString broadcast = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"msg", name}, {"paramString", params}}).toJson(QJsonDocument::Compact));
    dialog->reports.clear();
    QString answer;
    dialog->OnQuery(QStringLiteral("BroadcastMsg"), broadcast, answer);
    EXPECT_TRUE(answer.isEmpty());
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("main"), 1));
    // Each child frame answers a ping behind whatever it posted before: once
    // the foreign frame's pong is in, a message that leaked to it would be too.
    dialog->RunJavaScript(QStringLiteral(
        "for (var i = 0; i < window.frames.length; ++i) window.frames[i].postMessage('ping', '*');"));
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("pong"), 3));

    QStringList order;
    for (const QJsonObject& r : dialog->reports) {
        if (r.value("frame").toString() == QLatin1String("pong"))
            continue;
        order << r.value("frame").toString();
        EXPECT_EQ(r.value("name").toString(), name);
        EXPECT_EQ(r.value("params").toString(), params);
    }
    // Child frames first, in document order, then the main frame; nothing
    // reaches the frame of another origin.
    EXPECT_EQ(order, (QStringList{"a", "a1", "b", "main"}));

    dialog->reports.clear();
    dialog->OnQuery(QStringLiteral("SendToMainMsg"), QStringLiteral(R"({"msg":"OnlyMain","paramString":5})"),
                    answer);
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("main"), 1));
    // Let any stray delivery to a child frame arrive before looking.
    dialog->RunJavaScript(QStringLiteral("native.query('Report', JSON.stringify({frame: 'end'}))"));
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("end"), 1));
    EXPECT_EQ(dialog->reports.size(), 2);
    EXPECT_EQ(dialog->reports.first().value("name").toString(), QStringLiteral("OnlyMain"));
    EXPECT_EQ(dialog->reports.first().value("params").toString(), QString()); // not a text: empty
    EXPECT_TRUE(dialog->reportsOf(QStringLiteral("foreign")).isEmpty());

    // A page's own BroadcastMsg, sent while its call is still waiting for the
    // answer, reaches every frame once that call has returned.
    dialog->reports.clear();
    dialog->RunJavaScript(
        QStringLiteral("native.query('BroadcastMsg', JSON.stringify({msg: 'FromPage', paramString: 'p'}));"));
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("main"), 1));
    QStringList reached;
    for (const QJsonObject& r : dialog->reports) {
        EXPECT_EQ(r.value("name").toString(), QStringLiteral("FromPage"));
        reached << r.value("frame").toString();
    }
    EXPECT_EQ(reached, (QStringList{"a", "a1", "b", "main"}));
}

TEST_F(WebEngineTest, BrowserLoadsTheLastUrlOnceReadyReportsLoadsAndCloses)
{
    service_.setPage(QStringLiteral("/first.html"), "<!doctype html><title>first</title>");
    service_.setPage(QStringLiteral("/second.html"), "<!doctype html><title>second</title>");
    auto dialog = std::make_unique<RecordingDialog>();
    QSignalSpy loaded(dialog.get(), &QWebDialog::SgnLoadComplete);
    QSignalSpy failed(dialog.get(), &QWebDialog::SgnLoadError);
    QWebBrowser* browser = dialog->GetBrowser();
    QSignalSpy started(browser, &QWebBrowser::SgnLoadStart);
    // Before the browser exists a URL is only remembered, and the last one wins.
    dialog->LoadUrl(service_.url(QStringLiteral("/first.html")));
    dialog->LoadUrl(service_.url(QStringLiteral("/second.html")));
    EXPECT_EQ(browser->Handler(), nullptr);
    dialog->show();

    ASSERT_TRUE(waitUntil([&] { return loaded.size() >= 1; }, kWaitMs));
    EXPECT_EQ(loaded.at(0).at(0).toInt(), 200);
    EXPECT_EQ(service_.hits(QStringLiteral("/first.html")), 0);
    EXPECT_EQ(browser->Handler()->title(), QStringLiteral("second"));
    EXPECT_EQ(started.size(), 1);
    // One browser, whatever asks again; no context menu, no drops.
    CefBrowserHandler* handler = browser->Handler();
    browser->CreateInternalBrowser();
    EXPECT_EQ(browser->Handler(), handler);
    EXPECT_EQ(browser->View()->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_FALSE(browser->View()->acceptDrops());

    // An HTTP error status is a finished load with that status.
    loaded.clear();
    dialog->LoadUrl(service_.url(QStringLiteral("/missing.html")));
    ASSERT_TRUE(waitUntil([&] { return loaded.size() >= 1; }, kWaitMs));
    EXPECT_EQ(loaded.at(0).at(0).toInt(), 404);

    // A server that is not there is a load error with the engine's code.
    PageServer gone;
    ASSERT_TRUE(gone.start());
    const QString goneUrl = gone.url(QStringLiteral("/x.html"));
    gone.stop();
    loaded.clear();
    dialog->LoadUrl(goneUrl);
    ASSERT_TRUE(waitUntil([&] { return failed.size() >= 1; }, kWaitMs));
    EXPECT_EQ(failed.at(0).at(0).toInt(), -102);
    EXPECT_EQ(failed.at(0).at(1).toString(), goneUrl);
    EXPECT_FALSE(failed.at(0).at(2).toString().isEmpty());
    // ...and the load ends, so a window waiting for its page is not left waiting.
    ASSERT_TRUE(waitUntil([&] { return loaded.size() >= 1; }, kWaitMs));
    EXPECT_EQ(loaded.at(0).at(0).toInt(), 0);

    // Closing: the browser goes, the window closes itself, and the widget
    // no longer loads anything.
    QSignalSpy closed(browser, &QWebBrowser::SgnCanClose);
    browser->PrepareToCloseBrowser();
    ASSERT_TRUE(waitUntil([&] { return closed.size() == 1 && !dialog->isVisible(); }, kWaitMs));
    EXPECT_EQ(handler->GetBrowser(), nullptr);
    EXPECT_TRUE(handler->IsClosing());
    loaded.clear();
    dialog->LoadUrl(service_.url(QStringLiteral("/first.html")));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(service_.hits(QStringLiteral("/first.html")), 0);
}

TEST_F(WebEngineTest, PagesKeepTheirStorageInTheProfileFolder)
{
    EXPECT_FALSE(web_->Profile()->isOffTheRecord());
    EXPECT_EQ(web_->Profile()->persistentStoragePath(), folder_ + QStringLiteral("/profile"));
    service_.setPage(QStringLiteral("/store.html"), R"(<!doctype html><script>
var before = localStorage.getItem('kept');
localStorage.setItem('kept', 'stored value');
native.query('Report', JSON.stringify({frame: 'store', before: before}));
</script>)");
    RecordingDialog* dialog = openDialog(service_.url(QStringLiteral("/store.html")));
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("store"), 1));
    EXPECT_TRUE(dialog->reportsOf(QStringLiteral("store")).first().value("before").isNull());

    // A new engine host over the same folder: the next run of the program.
    dialog_.reset();
    web_->Shutdown();
    QWebConfig config = web_->Config();
    web_.reset();
    web_ = std::make_unique<QWeb>(config);
    dialog = openDialog(service_.url(QStringLiteral("/store.html")));
    ASSERT_TRUE(waitForReports(dialog, QStringLiteral("store"), 1));
    EXPECT_EQ(dialog->reportsOf(QStringLiteral("store")).first().value("before").toString(),
              QStringLiteral("stored value"));
}

} // namespace
