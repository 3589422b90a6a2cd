// The main window's tool bar, pan/tilt pad and message window against pages
// served over https from 127.0.0.1, on the real web engine (offscreen): what a
// button, a pad press or a message page sends arrives in the main page.

#include "app/LocalData.h"
#include "tests/MainFrameFakes.h"
#include "tests/PlatformFakes.h"
#include "web/BridgeAccess.h"
#include "web/EventWait.h"
#include "web/PageServer.h"
#include "web/Web.h"
#include "web/CefBrowserHandler.h"
#include "web/WebBrowser.h"
#include "windows/MainFrame.h"
#include "windows/MessageDialog.h"
#include "windows/PTZBtns.h"
#include "windows/SearchBar.h"
#include "windows/ToolBarWidget.h"

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kWaitMs = 15000;

// The main page writes every page message it receives into its title, one
// "name:params" after the other, and so do the functions the message window's
// relays call.
const char kMainPage[] =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>ready</title></head><body><script>
var got = [];
function note(text) { got.push(text); document.title = got.join('|'); }
window.util = { message: { onMessage: function (name, params) { note(name + ':' + params); } } };
function msgIntoFriendListPage(options) { note('friends:' + options.refresh); }
</script></body></html>)";

// The message window's page answers the main window's alarm by sending its
// relays back, as the service's message box does when it is clicked. Its
// title says when its function exists: the window loads it on its own
// schedule, and a busy machine may not have it yet when the main page is up.
const char kMessagePage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
function addAlarmMsgToShow(text) {
  native.query('EnterMessageList', '');
  native.query('EnterPushFriendListPage', '');
}
document.title = 'ready';
</script></body></html>)";

const char kPlainPage[] = "<!doctype html><html><body></body></html>";

// The engine writes its profile for a while after it is gone; the folder goes
// with the process.
QString profileFolder()
{
    static QTemporaryDir root;
    return root.filePath(QStringLiteral("furniture-profile"));
}

class FurnitureOnTheEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString prefix = QStringLiteral("/brimvat.or/pcclient-res/");
        service.setPage(prefix + QStringLiteral("index.html"), kMainPage);
        service.setPage(prefix + QStringLiteral("message_window.html"), kMessagePage);
        for (const char* page : {"tip.html", "account_window.html", "loading.html"})
            service.setPage(prefix + QString::fromLatin1(page), kPlainPage);
        QString error;
        ASSERT_TRUE(service.start(&error)) << error.toStdString();
        QBridgeAccess::SetServiceDomain(service.host());
        ASSERT_TRUE(
            settings.SetJson(QStringLiteral("url/Domain"), QStringLiteral("\"%1\"").arg(service.host())));

        QWebConfig config;
        config.cachePath = profileFolder();
        config.acceptLoopbackCertificates = true;
        web = std::make_unique<QWeb>(config);

        frame = std::make_unique<QMainFrame>(&settings, &runtime);
        frame->show();
        frame->LoadUrl(service.url(prefix + QStringLiteral("index.html")));
        ASSERT_TRUE(waitUntil([&] { return Title() == QLatin1String("ready"); }, kWaitMs));
    }

    void TearDown() override
    {
        frame.reset();
        if (web)
            web->Shutdown();
        web.reset();
        service.stop();
        QBridgeAccess::SetServiceDomain(QString());
    }

    // The main page's title; empty until its browser exists.
    QString Title() const
    {
        QWebEnginePage* page = frame->GetBrowser()->Handler();
        return page ? page->title() : QString();
    }

    // Waits until the main page has noted exactly `expected`.
    ::testing::AssertionResult PageGot(const QString& expected)
    {
        if (waitUntil([&] { return Title() == expected; }, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the page noted \"" << Title().toStdString() << "\"";
    }

    void MouseOnPad(PTZBtns* pad, QEvent::Type type, QPoint offset)
    {
        const QPoint local = pad->Center() + offset;
        QMouseEvent event(type, QPointF(local), QPointF(pad->mapToGlobal(local)), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(pad, &event);
    }

    ScopedPlatformFakes platform;
    ScopedMainFrameServices services;
    PageServer service;
    QLocalData settings;
    MapRuntimeData runtime;
    std::unique_ptr<QWeb> web;
    std::unique_ptr<QMainFrame> frame;
};

TEST_F(FurnitureOnTheEngine, ToolBarButtonsPadAndMessageWindowReachTheMainPage)
{
    const Ui_ToolBarWidget& bar = frame->GetToolBar()->Form();
    bar.btnLogo->click();
    bar.btnMessage->click();
    bar.btnSettings->click();
    QLineEdit* field = bar.wgtSearchBar->Field();
    field->clear();
    QTest::keyClicks(field, QStringLiteral("cam 7 (door)"));
    bar.wgtSearchBar->SearchButton()->click();
    QString noted = QStringLiteral("ToHome:|ToMessage:|ToSetting:|Search:cam 7 (door)");
    EXPECT_TRUE(PageGot(noted));

    // The page shows the pad over its picture, wherever the window is; a
    // press on its right arrow moves the camera, the release stops it.
    frame->move(300, 120);
    QString answer;
    frame->OnQuery(QStringLiteral("PTZShow"), QString(), answer);
    PTZBtns* pad = frame->PtzPad();
    ASSERT_TRUE(pad->isVisible());
    EXPECT_EQ(pad->pos(), frame->mapToGlobal(QPoint(194, frame->height() - 209)));
    MouseOnPad(pad, QEvent::MouseButtonPress, QPoint(60, 0));
    MouseOnPad(pad, QEvent::MouseButtonRelease, QPoint(60, 0));
    noted += QStringLiteral("|PTZMove:toRight|PTZStop:toRight");
    EXPECT_TRUE(PageGot(noted));

    // The page opens the message box; the box's page relays its commands:
    // the message list through the main window's command, the friend list
    // straight into the main page.
    ASSERT_TRUE(waitUntil(
        [&] {
            QWebEnginePage* box = frame->MessageBox()->GetBrowser()->Handler();
            return box && box->title() == QLatin1String("ready");
        },
        kWaitMs))
        << "the message window's page never loaded";
    frame->OnQuery(QStringLiteral("OpenMessageBox"), QStringLiteral("alarm"), answer);
    EXPECT_TRUE(frame->MessageBox()->isVisible());
    noted += QStringLiteral("|ClickToMessage:|friends:true");
    EXPECT_TRUE(PageGot(noted));

    // Closing by the tool bar with "hide to the tray, do not ask" hides the
    // window through its own page command, and tells the page nothing.
    ASSERT_TRUE(settings.SetJson(QStringLiteral("config/quitProgram"),
                                 QStringLiteral(R"({"noNotice":1,"operation":0})")));
    bar.btnClose->click();
    EXPECT_FALSE(frame->isVisible());
    EXPECT_FALSE(pad->isVisible());
}

} // namespace
