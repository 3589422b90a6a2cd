#include "app/JsonText.h"
#include "app/LocalData.h"
#include "services/P2PClient.h"
#include "tests/MainFrameFakes.h"
#include "tests/PlatformFakes.h"
#include "web/EventWait.h"
#include "web/PageScript.h"
#include "web/WebBrowser.h"
#include "windows/MainFrame.h"
#include "windows/PTZBtns.h"
#include "windows/TipDlg.h"
#include "windows/ToolBarWidget.h"

#include "ChannelLoopback.h"
#include "KVProxy.h"
#include "LoopbackLinkSource.h"
#include "korvel/testing/PrintCapture.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The main window without an engine: scripts it would run in its own page
// are recorded.
class RecordingFrame : public QMainFrame
{
public:
    RecordingFrame(QLocalData* settings, QRuntimeData* runtime) : QMainFrame(settings, runtime) {}
    void RunJavaScript(QString script, bool mainFrameOnly) override
    {
        scripts.append({script, mainFrameOnly});
    }
    using QMainFrame::RunJavaScript;
    QString Query(const char* name, const QString& params = QString(""))
    {
        QString result;
        OnQuery(QString::fromLatin1(name), params, result);
        return result;
    }
    QList<QPair<QString, bool>> scripts;
};

class MainFrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        settingsFile = dir.filePath(QStringLiteral("LocalSetting.json"));
        WriteSettings(
            R"({"url":{"Domain":"127.0.0.1:1"},"user":{"auto":{"autoLogin":true,"name":"a","password":"p"}}})");
        frame = std::make_unique<RecordingFrame>(&settings, &runtime);
    }

    void WriteSettings(const char* text)
    {
        QFile file(settingsFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        ASSERT_TRUE(settings.Read(settingsFile));
    }

    // The settings as the file holds them now.
    Json::Value Saved()
    {
        QLocalData reread;
        reread.Read(settingsFile);
        return reread.Root();
    }

    QString Code(int code) { return QStringLiteral("{\"code\":%1}\n").arg(code); }

    QTemporaryDir dir;
    QString settingsFile;
    ScopedPlatformFakes platform;
    ScopedMainFrameServices services;
    QLocalData settings;
    MapRuntimeData runtime;
    std::unique_ptr<RecordingFrame> frame;
};

TEST_F(MainFrameTest, CommandsAnswerInTheSharedFormsAndPassOtherNamesToTheMainDialog)
{
    ASSERT_NE(frame->TipDlg(), nullptr);
    const QString folder = dir.path();
    settings.Set(QStringLiteral("config/picturePath"), Json::Value(folder.toStdString()));
    settings.Set(QStringLiteral("config/recordPath"), Json::Value("/no/such/folder"));
    platform.disk.ok = true;
    platform.disk.free = (5ull << 20) + 12345;
    struct Case
    {
        const char* name;
        QString params;
        QString answer;
    };
    const QString existing = settingsFile;
    const Case cases[] = {
        {"ExplorePicturePath", "", Code(0)},
        {"ExploreRecordPath", "", Code(10002)},
        {"OpenFileByPath", "not json", QString()},
        {"OpenFileByPath", "{}", Code(10001)},
        {"OpenFileByPath", R"({"strFileName":5})", Code(10001)},
        {"OpenFileByPath", R"({"strFileName":"/no/such/file"})", Code(10002)},
        {"OpenFileByPath", QStringLiteral(R"({"strFileName":"%1"})").arg(existing), Code(0)},
        {"GetDiskFreeSpace", "[", Code(10004)},
        {"GetDiskFreeSpace", "{}", Code(10001)},
        {"GetDiskFreeSpace", R"({"strDisk":"/"})", QStringLiteral("{\"code\":0,\"freeDiskSpace\":5}\n")},
        {"SetTipDlgSize", "x", Code(10004)},
        {"SetTipDlgSize", R"({"dlgWidth":300})", Code(10001)},
        {"SetTipDlgSize", R"({"dlgWidth":300,"dlgHeight":"2"})", Code(10001)},
        {"SetTipDlgSize", R"({"dlgWidth":300,"dlgHeight":200})", Code(0)},
        {"SetTipDlgPos", R"({"dlgX":1})", Code(10001)},
        {"SetTipDlgPos", R"({"dlgX":1,"dlgY":2})", Code(0)},
        {"InitP2P", "", QStringLiteral(R"({"result" : "failed"})")},
        {"InitP2P", R"({"svrip":"127.0.0.1","svrport":"7000","passwordkey":"k"})",
         QStringLiteral(R"({"result" : "failed"})")},
        {"InitP2P", R"({"svrip":"127.0.0.1","svrport":7000,"passwordkey":"k"})", QString()},
        {"PortN", R"({"deviceid":"D1","targetport":554})", QString()},
        {"AddPort", "", QStringLiteral(R"({"result" : "failed"})")},
        {"AddPort", R"({"deviceid":"D1","targetport":554})", QStringLiteral("0")},
        {"DownloadFile", R"({"imgurl":1,"path":"x"})", QStringLiteral(R"({"result" : "failed"})")},
        {"transformInformation", R"({"string":"abc"})", QStringLiteral("900150983CD24FB0D6963F7D28E17F72")},
        {"DeviceVersionSign", R"({"DevVersion":"1.0"})", QStringLiteral("6NwFfTNG5WrtfPJSGF2+H6ZFRBE=")},
        {"createNonce", "{", QStringLiteral(R"({"result" : "failed"})")},
        // Shared commands reach the main dialog's set; unknown names stay unanswered.
        {"GetOS", "", QStringLiteral("win32")},
        {"SetLocal", R"({"path":"a/b","value":1})", QStringLiteral(R"({"result" : "success"})")},
        {"getos", "", QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame->Query(c.name, c.params), c.answer) << c.name << " " << c.params.toStdString();
    EXPECT_EQ(frame->TipDlg()->size(), QSize(300, 200));
    EXPECT_EQ(platform.shell.explored, QStringList{folder});
    ASSERT_EQ(platform.shell.opened.size(), 1u);
    EXPECT_EQ(platform.shell.opened[0], QUrl::fromLocalFile(existing));
    ASSERT_EQ(services.port.inits.size(), 1u);
    EXPECT_EQ(services.port.inits[0], "127.0.0.1:7000/k");
    EXPECT_EQ(services.port.opened, QStringList{QStringLiteral("D1:554")});
    services.port.readyPort = 43210;
    EXPECT_EQ(frame->Query("AddPort", R"({"deviceid":"D1","targetport":554})"), QStringLiteral("43210"));
}

// What the page is answered when the tunnel refuses a mapping, through the
// real port client: "0", as for a mapping not ready yet. Never the refusal's
// -1, never the port the tunnel wrote back for a mapping it did not keep,
// never the port of a mapping that went; nothing is recorded, so the next
// request asks the tunnel again.
TEST_F(MainFrameTest, RefusedMappingAnswersZeroAndIsAskedForAgain)
{
    using namespace Korvel::Tou::Testing;
    using Korvel::Testing::waitFor;
    EchoServer echo;
    LoopbackLinks links;
    CP2PClient* client = nullptr;
    MainFrameServices::Current().createPortClient = [&client] {
        auto made = std::make_unique<CP2PClient>();
        client = made.get();
        return std::unique_ptr<IPortClient>(std::move(made));
    };
    RecordingFrame page(&settings, &runtime);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(page.Query("InitP2P", R"({"svrip":"127.0.0.1","svrport":9,"passwordkey":"key"})").isEmpty());
    ASSERT_TRUE(client->HasHandle());
    const QString d1 = QStringLiteral(R"({"deviceid":"D1","targetport":%1})").arg(echo.port());

    // Arguments the tunnel refuses, and a port it binds but cannot serve (no
    // link attempt can be made for it), which it writes back all the same.
    links.setPlan(LinkPlan::absent);
    const struct
    {
        QString params;
        int asked;
    } refused[] = {
        {R"({"deviceid":"","targetport":554})", 0},
        {R"({"deviceid":"D1","targetport":0})", 0},
        {d1, 1},
        {d1, 2},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(page.Query("AddPort", c.params).toStdString(), "0") << c.params.toStdString();
        EXPECT_EQ(links.asked(), c.asked) << c.params.toStdString();
        EXPECT_EQ(client->PendingCount(), 0) << c.params.toStdString();
        EXPECT_EQ(client->ReadyCount(), 0) << c.params.toStdString();
    }
    EXPECT_EQ(page.Query("PortN", d1).toStdString(), "");
    EXPECT_EQ(links.asked(), 3);
    client->OnP2PPortCheckTimeout();
    EXPECT_EQ(page.Query("AddPort", d1).toStdString(), "0");
    EXPECT_EQ(links.asked(), 4);

    // Accepted: the page gets a port that carries data.
    links.setPlan(LinkPlan::link);
    const auto portOnceReady = [&] {
        int port = 0;
        waitFor([&] {
            client->OnP2PPortCheckTimeout();
            port = page.Query("AddPort", d1).toInt();
            return port != 0;
        });
        return port;
    };
    const int first = portOnceReady();
    ASSERT_GT(first, 0);
    int player = connectLoopback(uint16_t(first));
    EXPECT_TRUE(echoesExactly(player, randomBytes(4096, 3)));
    ::close(player);

    // The device goes, and the tunnel refuses the mapping made anew: "0",
    // not the port of the mapping that went, however often the page asks.
    ASSERT_TRUE(waitFor([&] { return links.connected(0); }));
    links.setPlan(LinkPlan::absent);
    links.sendDisconnect(0);
    ASSERT_TRUE(waitFor([&] {
        KVProxyRemoteInfo info;
        return KVProxyClientQueryRemoetInfo(client->Handle(), uint16_t(first), &info) != 0;
    }));
    const int asked = links.asked();
    EXPECT_EQ(page.Query("AddPort", d1).toStdString(), "0");
    client->OnP2PPortCheckTimeout();
    client->OnP2PPortStateTimeout();
    EXPECT_EQ(page.Query("AddPort", d1).toStdString(), "0");
    EXPECT_EQ(links.asked(), asked + 2);
    EXPECT_EQ(client->PendingCount() + client->ReadyCount(), 0);

    links.setPlan(LinkPlan::link);
    const int second = portOnceReady();
    ASSERT_GT(second, 0);
    player = connectLoopback(uint16_t(second));
    EXPECT_TRUE(echoesExactly(player, randomBytes(4096, 4)));
    ::close(player);
}

TEST_F(MainFrameTest, WindowRowsEndTheCallOrHandTheNameOn)
{
    frame->move(100, 100);
    // The main dialog alone would move the window; the main window stays put.
    EXPECT_EQ(frame->Query("MoveFrame", QStringLiteral("10,10")), QString());
    EXPECT_EQ(frame->pos(), QPoint(100, 100));

    frame->Query("PTZShow");
    EXPECT_TRUE(frame->PtzShown());
    EXPECT_FALSE(frame->PtzPad()->isHidden());
    frame->Query("PTZHide");
    EXPECT_FALSE(frame->PtzShown());
    EXPECT_TRUE(frame->PtzPad()->isHidden());

    platform.screens.available = QRect(0, 0, 1600, 860);
    frame->Query("SetFrameSizeMax");
    EXPECT_EQ(frame->geometry(), QRect(0, 0, 1600, 860));

    // The main dialog's own names pass through the main window's rows.
    frame->Query("UserNameUpdate", QStringLiteral("Zhang"));
    EXPECT_EQ(frame->GetToolBar()->UserName(), QStringLiteral("Zhang"));
    frame->Query("UserPixUpdate", QStringLiteral("img/avatar.png"));
    EXPECT_EQ(frame->GetToolBar()->UserPicture(), QStringLiteral("avatar.png"));
    // No downloader in this program: a picture URL shows the default picture.
    frame->Query("UserPixUpdate", QStringLiteral("xhttp://a/b.jpg"));
    EXPECT_EQ(frame->GetToolBar()->UserPicture(), QStringLiteral("avatar.png"));

    frame->scripts.clear();
    frame->Query("ToHome", QStringLiteral("x"));
    frame->Query("SendMsgToJSBeforeQuit");
    frame->Query("clearStorage", QStringLiteral("it's"));
    ASSERT_EQ(frame->scripts.size(), 3);
    EXPECT_EQ(frame->scripts[0].first, PageScript::message(PageScript::SixTabs, "ToHome", "x"));
    EXPECT_EQ(frame->scripts[1].first, PageScript::message(PageScript::SixTabs, "Quit", ""));
    EXPECT_TRUE(frame->scripts[1].second);
    // Page text reaches the page's function as the text it was, quote and all.
    EXPECT_EQ(frame->scripts[2].first, QStringLiteral("clearStorage('it\\'s')"));
    EXPECT_FALSE(frame->scripts[2].second);
}

TEST_F(MainFrameTest, DownloadPictureAsksForTheFileBeforeItReadsItsParameters)
{
    services.chosen = QString();
    EXPECT_EQ(frame->Query("DownloadPicture", QStringLiteral("not json")), QString());
    services.chosen = dir.filePath(QStringLiteral("p.jpg"));
    EXPECT_EQ(frame->Query("DownloadPicture", QStringLiteral("not json")),
              QStringLiteral(R"({"result" : "failed"})"));
    EXPECT_EQ(services.dialogs.size(), 2);
    EXPECT_TRUE(services.dialogs[0].startsWith(QStringLiteral("Save|")));
    services.chosen = QStringLiteral("/chosen");
    EXPECT_EQ(frame->Query("OpenRecordPathDialog"), QStringLiteral("/chosen"));
}

TEST_F(MainFrameTest, QuitStopsEverythingAndStartsRestartWithNorestart)
{
    frame->Query("SetPushMsgAddress", QStringLiteral(R"({"host":"127.0.0.1","port":1})"));
    frame->Query("SetPushMsgAddress", QStringLiteral(R"({"host":"127.0.0.1","port":2})"));
    EXPECT_EQ(services.push.created, 1);
    EXPECT_EQ(services.push.started, 1);
    EXPECT_TRUE(frame->PushStarted());

    frame->show();
    frame->Query("Quit", QStringLiteral(R"({"askBeforeQuit":true})"));
    EXPECT_EQ(services.push.stopped, 1);
    EXPECT_EQ(services.push.destroyed, 1);
    EXPECT_FALSE(frame->PushStarted());
    EXPECT_EQ(frame->TrayIcon(), nullptr);
    EXPECT_TRUE(frame->isHidden());
    EXPECT_EQ(Saved()["status"]["askBeforeQuit"], Json::Value(true));
    ASSERT_EQ(platform.launcher.programs, QStringList{QStringLiteral("restart")});
    EXPECT_EQ(platform.launcher.argumentLists[0], QStringList{QStringLiteral("norestart")});

    // The browser's close then closes the window, and that ends the pass.
    frame->OnWebCanClose();
    EXPECT_EQ(services.passesEnded, 1);
    EXPECT_TRUE(frame->scripts.isEmpty());

    // A new push address is taken again after a quit.
    frame->Query("SetPushMsgAddress", QStringLiteral("{}"));
    EXPECT_EQ(services.push.created, 2);
}

TEST_F(MainFrameTest, QuitWithUnparsableParametersStillQuitsAndStoresNothing)
{
    frame->Query("Quit", QStringLiteral("{"));
    EXPECT_FALSE(Saved().isMember("status"));
    ASSERT_EQ(platform.launcher.argumentLists.size(), 1u);
    EXPECT_EQ(platform.launcher.argumentLists[0], QStringList{QStringLiteral("norestart")});
}

TEST_F(MainFrameTest, LogoutKeepsTheAutoLoginChoiceAndDropsThePassword)
{
    runtime.Set(QStringLiteral("username"), QStringLiteral("张三"));
    frame->Query("Logout");
    EXPECT_EQ(runtime.Get(QStringLiteral("logout")), QStringLiteral("2"));
    const Json::Value record = Saved()["user"]["auto"];
    EXPECT_EQ(record["name"].asString(), "张三");
    EXPECT_EQ(record["password"].asString(), "");
    EXPECT_EQ(record["autoLogin"], Json::Value(true));
    EXPECT_FALSE(frame->CloseIntercepted());
    ASSERT_EQ(platform.launcher.argumentLists.size(), 1u);
    EXPECT_EQ(platform.launcher.argumentLists[0], QStringList{QStringLiteral("restart")});

    // Without an earlier choice the record says null.
    WriteSettings("{}");
    RecordingFrame second(&settings, &runtime);
    second.Query("Logout");
    EXPECT_TRUE(Saved()["user"]["auto"]["autoLogin"].isNull());
}

TEST_F(MainFrameTest, CloseRequestHidesToTheTrayAsksThePageToQuitOrEndsThePass)
{
    struct Case
    {
        const char* operation; // config/quitProgram/operation as JSON text, or null for none
        bool intercept;
        bool quitSent;
        bool closes;
        bool interceptAfter;
    };
    const Case cases[] = {
        {"0", true, false, false, true},     // hide to the tray
        {"1", true, true, false, false},     // the page's Quit ends the pass
        {"\"0\"", true, true, false, false}, // only the integer 0 means hide
        {"0.0", true, true, false, false},   {nullptr, true, true, false, false},
        {"0", false, false, true, false}, // after Quit, Logout or the tray's Quit
    };
    for (const Case& c : cases) {
        WriteSettings("{}");
        if (c.operation != nullptr)
            settings.SetJson(QStringLiteral("config/quitProgram/operation"),
                             QString::fromLatin1(c.operation));
        RecordingFrame window(&settings, &runtime);
        if (!c.intercept)
            window.DisableCloseIntercept();
        window.show();
        const int endedBefore = services.passesEnded;
        QCloseEvent event;
        QCoreApplication::sendEvent(&window, &event);
        const bool quitSent =
            !window.scripts.isEmpty() &&
            window.scripts.last().first == PageScript::message(PageScript::FiveTabs, "Quit", "");
        const std::string label = c.operation ? c.operation : "none";
        EXPECT_EQ(quitSent, c.quitSent) << label;
        EXPECT_EQ(event.isAccepted(), c.closes) << label;
        EXPECT_EQ(services.passesEnded - endedBefore, c.closes ? 1 : 0) << label;
        EXPECT_EQ(window.CloseIntercepted(), c.interceptAfter) << label;
        if (c.intercept && !c.quitSent) {
            EXPECT_TRUE(window.isHidden()) << label;
        }
    }
}

TEST_F(MainFrameTest, APageThatNeverAnswersQuitIsClosedAfterFiveSeconds)
{
    const QByteArray before = [&] {
        QFile file(settingsFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    frame->show();
    QCloseEvent event;
    QCoreApplication::sendEvent(frame.get(), &event);
    ASSERT_FALSE(event.isAccepted());
    services.timers.Advance(4999);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(services.passesEnded, 0);
    services.timers.Advance(1);
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(services.passesEnded, 1);
    // Closed for want of an answer: no choice stored, no "restart" started.
    QFile file(settingsFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_TRUE(platform.launcher.programs.isEmpty());

    // A page that answers in time ends the pass once; the fallback then does nothing.
    RecordingFrame answered(&settings, &runtime);
    answered.show();
    QCloseEvent second;
    QCoreApplication::sendEvent(&answered, &second);
    answered.Query("Quit", QStringLiteral("{}"));
    answered.OnWebCanClose();
    EXPECT_EQ(services.passesEnded, 2);
    services.timers.Advance(5000);
    EXPECT_EQ(services.passesEnded, 2);
    EXPECT_EQ(platform.launcher.programs.size(), 1);
}

TEST_F(MainFrameTest, QuitSettingsAreStoredAsIntegers)
{
    EXPECT_FALSE(frame->IsQuitPrompt());
    EXPECT_TRUE(frame->SetQuitPrompt(true));
    EXPECT_TRUE(frame->IsQuitPrompt());
    EXPECT_TRUE(frame->SetQuitMinimize(false));
    EXPECT_FALSE(frame->IsQuitMinimize());
    EXPECT_EQ(Saved()["config"]["quitProgram"]["noNotice"], Json::Value(0));
    EXPECT_EQ(Saved()["config"]["quitProgram"]["operation"], Json::Value(1));
}

TEST_F(MainFrameTest, PushesAndTheClientIdReachThePage)
{
    const std::pair<std::string, std::string> bodies[] = {
        {"a\r\n", "a\r"}, {"a\nb\nc", "a\nb"}, {"abc", "abc"}, {"", ""}};
    for (const auto& [body, kept] : bodies)
        EXPECT_EQ(QMainFrame::TrimPushBody(body), kept);

    frame->Query("SetPushMsgAddress", QStringLiteral("{}"));
    ASSERT_TRUE(services.push.push);
    frame->scripts.clear();
    services.push.push("{\"msg\":\"it's\"}\r\n");
    services.push.clientId("");
    ASSERT_EQ(frame->scripts.size(), 2);
    EXPECT_EQ(frame->scripts[0].first, PageScript::message(PageScript::FiveTabsSplitCall, "PushMsg",
                                                           QStringLiteral("{\"msg\":\"it's\"}\r")));
    EXPECT_EQ(frame->scripts[1].first, PageScript::message(PageScript::FiveTabs, "SendClientID", ""));
    EXPECT_FALSE(Saved()["user"].isMember("UniqueID"));
    services.push.clientId("abc");
    EXPECT_EQ(Saved()["user"]["UniqueID"].asString(), "abc");
}

TEST_F(MainFrameTest, TrayEntriesFollowTheWindowAndTheScreenFit)
{
    frame->show();
    EXPECT_FALSE(frame->TrayShowAction()->isVisible());
    EXPECT_TRUE(frame->TrayHideAction()->isVisible());
    frame->hide();
    EXPECT_TRUE(frame->TrayShowAction()->isVisible());
    EXPECT_FALSE(frame->TrayHideAction()->isVisible());
    EXPECT_EQ(frame->TrayIcon()->toolTip(), QStringLiteral("Ovantis"));

    EXPECT_EQ(QMainFrame::FitToScreen(1920, 1080), QSize(1384, 775));
    EXPECT_EQ(QMainFrame::FitToScreen(1280, 800), QSize(1220, 702));
    EXPECT_FALSE(QMainFrame::FitToScreen(0, 800).isValid());
    EXPECT_EQ(frame->PtzPad()->pos(), QPoint(194, frame->height() - 209));
}

TEST_F(MainFrameTest, ALoadThatFailedIsNoLoadedPage)
{
    QSignalSpy loaded(frame.get(), &MainDialog::SgnLoadComplete);
    QWebBrowser* browser = frame->GetBrowser();
    // A failed load ends with a load end of its own (status 0).
    emit browser->SgnLoadError(-3, QStringLiteral("https://127.0.0.1:1/"), QStringLiteral("aborted"));
    emit browser->SgnLoadEnd(0);
    EXPECT_TRUE(waitUntil([&] { return services.passesEnded == 1; }, 2000));
    QCoreApplication::processEvents();
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_EQ(services.networkErrors, 1);

    // The next load that succeeds is a page again.
    emit browser->SgnLoadEnd(200);
    EXPECT_TRUE(waitUntil([&] { return loaded.count() == 1; }, 2000));
}

} // namespace
