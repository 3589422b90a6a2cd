#include "app/ClientHost.h"
#include "web/BridgeAccess.h"
#include "app/JsonText.h"
#include "app/LocalData.h"
#include "app/ServiceDomain.h"
#include "web/PageScript.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct LoginLog
{
    QStringList urls;
    std::vector<std::pair<QString, bool>> scripts;
    int created = 0;
    int deleted = 0;
    int execs = 0;
};

class FakeLogin : public ILoginWindow
{
public:
    FakeLogin(LoginLog& log, bool loads, bool loadOk, int answer)
        : log(log), loads(loads), loadOk(loadOk), answer(answer)
    {
        ++log.created;
    }
    ~FakeLogin() override { ++log.deleted; }
    void LoadUrl(const QString& url) override { log.urls << url; }
    void RunJavaScript(const QString& script, bool mainFrameOnly) override
    {
        log.scripts.emplace_back(script, mainFrameOnly);
    }
    bool PageLoaded() const override { return loads; }
    bool PageLoadOk() const override { return loadOk; }
    int Exec() override
    {
        ++log.execs;
        return answer;
    }
    QWidget* Window() override { return &widget; }

    LoginLog& log;
    bool loads;
    bool loadOk;
    int answer;
    QWidget widget;
};

class FakeMainWidget : public QWidget
{
    Q_OBJECT
signals:
    void SgnLoadComplete(int status);
    void SgnLoadError(int code, QString failedUrl, QString errorText);
};

class FakeMain : public IMainWindow
{
public:
    explicit FakeMain(int& deleted) : deleted(deleted) {}
    ~FakeMain() override { ++deleted; }
    void LoadUrl(const QString& url) override { urls << url; }
    QWidget* Widget() override { return &widget; }
    int& deleted;
    QStringList urls;
    FakeMainWidget widget;
};

class FakeProxy : public IPictureProxy
{
public:
    bool Start() override
    {
        ++starts;
        return true;
    }
    void Close() override { ++closes; }
    int ServerPort() const override { return 5555; }
    int starts = 0;
    int closes = 0;
};

class HostPass : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFile(dir.filePath("LocalSetting.json"),
                              "{\"url\":{\"Domain\":\"svc.test\"},\"config\":{\"firstinstall\":false}}"));
        host.Init(dir.path(), dir.filePath("user"));
        host.SetPictureProxy(&proxy);
        QClientHost::Timings fast;
        fast.loginLoadMs = 50;
        fast.loginLoadFirstInstallMs = 100;
        fast.loginSettleMs = 0;
        fast.loginSettleFirstInstallMs = 0;
        fast.firstInstallShowDelayMs = 0;
        host.SetTimings(fast);
        host.SetNetworkErrorHandler([this] { ++networkErrors; });
        Use(true, true, 1);
    }

    void Use(bool loads, bool loadOk, int answer)
    {
        QClientHost::Windows windows;
        windows.createLogin = [this, loads, loadOk, answer](QLocalData*,
                                                            QRuntimeData* runtime) -> ILoginWindow* {
            EXPECT_EQ(runtime, &host);
            return new FakeLogin(login, loads, loadOk, answer);
        };
        windows.createMain = [this](QLocalData*, QRuntimeData*) -> IMainWindow* {
            main = new FakeMain(mainDeleted);
            return main;
        };
        windows.setActivationWindow = [this](QWidget* window) { activated.push_back(window); };
        host.SetWindows(windows);
    }

    QTemporaryDir dir;
    QClientHost host;
    FakeProxy proxy;
    LoginLog login;
    FakeMain* main = nullptr;
    int mainDeleted = 0;
    int networkErrors = 0;
    std::vector<QWidget*> activated;
};

} // namespace

TEST(ClientHost, RuntimeStoreAnswersEmptyAndSignalsEverySet)
{
    QClientHost host;
    EXPECT_EQ(host.Get("never"), QString(""));
    EXPECT_FALSE(host.Get("never").isNull());
    QSignalSpy spy(&host, &QRuntimeData::SgnChanged);
    host.Set("username", "u");
    host.Set("username", "u");
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toString(), QString("username"));
    EXPECT_EQ(host.Get("username"), QString("u"));
    QRuntimeData base;
    base.Set("k", "v");
    EXPECT_EQ(base.Get("k"), QString(""));
}

TEST(ClientHost, InitFindsTheSettingsFileAndPageAddresses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("LocalSetting.json"), "{\"url\":{\"Domain\":\"设备.test\"}}"));
    QClientHost host;
    host.Init(dir.path(), dir.filePath("user"));
    EXPECT_EQ(host.LocalData()->FilePath(), dir.filePath("LocalSetting.json"));
    EXPECT_EQ(host.PageUrl("login.html"),
              QString::fromUtf8("https://设备.test/brimvat.or/pcclient-res/login.html"));
    // The bridge opens to that service alone, fixed when the settings are read.
    EXPECT_EQ(QBridgeAccess::ServiceDomain(), QString::fromUtf8("设备.test"));
    ASSERT_TRUE(host.LocalData()->SetJson("url/Domain", "\"elsewhere.test\""));
    EXPECT_EQ(QBridgeAccess::ServiceDomain(), QString::fromUtf8("设备.test"));
    QBridgeAccess::SetServiceDomain(QString());

    // With no settings file at all the first save makes one; a file that
    // does not parse is left for repair and never overwritten.
    QTemporaryDir empty;
    QClientHost fresh;
    fresh.Init(empty.path(), empty.filePath("user"));
    ASSERT_TRUE(fresh.LocalData()->SetJson("a", "1"));
    EXPECT_TRUE(fresh.SaveLocalData());
    EXPECT_TRUE(QFile::exists(empty.filePath("LocalSetting.json")));

    QTemporaryDir broken;
    ASSERT_TRUE(writeFile(broken.filePath("LocalSetting.json"), "{broken"));
    QClientHost careful;
    careful.Init(broken.path(), broken.filePath("user"));
    EXPECT_FALSE(careful.SaveLocalData());
}

TEST_F(HostPass, RunLogsInShowsTheMainPageAndStops)
{
    host.Set("logout", "1");
    ASSERT_TRUE(host.Run());
    EXPECT_EQ(host.Get("logout"), QString("0"));
    EXPECT_EQ(proxy.starts, 1);
    EXPECT_EQ(login.urls, QStringList({"https://svc.test/brimvat.or/pcclient-res/login.html"}));
    ASSERT_EQ(login.scripts.size(), 1u);
    EXPECT_EQ(login.scripts[0].first, PageScript::message(PageScript::FiveTabs, "Login", ""));
    EXPECT_FALSE(login.scripts[0].second);
    EXPECT_EQ(login.execs, 1);
    EXPECT_EQ(login.deleted, 1);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->urls, QStringList({"https://svc.test/brimvat.or/pcclient-res/index.html"}));
    ASSERT_EQ(activated.size(), 2u);
    EXPECT_EQ(activated[1], &main->widget);
    EXPECT_FALSE(main->widget.isVisible());
    EXPECT_EQ(host.GetCryptServerPort(), 5555);

    // A second pass cannot start while the main window exists.
    EXPECT_FALSE(host.Run());
    EXPECT_EQ(login.created, 1);

    // The load signal arrives queued, and only from the main window.
    emit main->widget.SgnLoadComplete(200);
    EXPECT_FALSE(main->widget.isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(main->widget.isVisible());

    host.Stop();
    EXPECT_EQ(mainDeleted, 1);
    EXPECT_EQ(proxy.closes, 1);
    EXPECT_EQ(host.MainWindow(), nullptr);
}

TEST_F(HostPass, FailedOrMissingLoginPageShowsTheNetworkError)
{
    Use(true, false, 1);
    EXPECT_FALSE(host.Run());
    EXPECT_EQ(networkErrors, 1);
    EXPECT_EQ(login.execs, 0);
    EXPECT_EQ(login.deleted, 1);
    EXPECT_EQ(host.Get("logout"), QString("0"));

    Use(false, true, 1); // never ends loading: the time limit ends the wait
    EXPECT_FALSE(host.Run());
    EXPECT_EQ(networkErrors, 2);
    EXPECT_EQ(login.execs, 0);

    Use(true, true, 0); // the user closed the login window
    EXPECT_FALSE(host.Run());
    EXPECT_EQ(login.execs, 1);
    EXPECT_EQ(main, nullptr);
}

TEST_F(HostPass, FirstInstallIsClearedWhenTheMainPageHasLoaded)
{
    ASSERT_TRUE(host.LocalData()->SetJson("config/firstinstall", "true"));
    ASSERT_TRUE(host.Run());
    emit main->widget.SgnLoadComplete(200);
    QCoreApplication::processEvents();
    EXPECT_TRUE(main->widget.isVisible());
    QLocalData saved;
    ASSERT_TRUE(saved.Read(dir.filePath("LocalSetting.json")));
    EXPECT_TRUE(saved.Get("config/firstinstall").isInt());
    EXPECT_EQ(saved.Get("config/firstinstall").asInt(), 0);
    host.Stop();
}

TEST(ServiceDomain, OnlyAHostAndPortMakePageAddresses)
{
    const struct
    {
        const char* settings;
        ServiceDomain::Fault fault;
    } cases[] = {
        {"{\"url\":{\"Domain\":\"svc.test\"}}", ServiceDomain::Fault::None},
        {"{\"url\":{\"Domain\":\"svc-1.example.test:8443\"}}", ServiceDomain::Fault::None},
        {"{\"url\":{\"Domain\":\"127.0.0.1:4443\"}}", ServiceDomain::Fault::None},
        {"{\"url\":{\"Domain\":\"[::1]:443\"}}", ServiceDomain::Fault::None},
        {"{\"url\":{\"Domain\":\"设备.test\"}}", ServiceDomain::Fault::None},
        {"{}", ServiceDomain::Fault::Missing},
        {"[1]", ServiceDomain::Fault::Missing},
        {"{\"url\":\"svc.test\"}", ServiceDomain::Fault::Missing},
        {"{\"url\":{\"Domain\":null}}", ServiceDomain::Fault::Missing},
        {"{\"url\":{\"Domain\":7}}", ServiceDomain::Fault::NotText},
        {"{\"url\":{\"Domain\":{\"host\":\"svc.test\"}}}", ServiceDomain::Fault::NotText},
        {"{\"url\":{\"Domain\":\"\"}}", ServiceDomain::Fault::Empty},
    };
    for (const auto& c : cases) {
        Json::Value root;
        ASSERT_TRUE(JsonText::parse(std::string(c.settings), root)) << c.settings;
        const Json::Value before = root;
        EXPECT_EQ(ServiceDomain::check(root), c.fault) << c.settings;
        EXPECT_EQ(root, before) << "the check added members to " << c.settings;
    }

    // Texts that would send the browser to another host, or to none.
    const char* const malformed[] = {
        " ",          "   ",       " svc.test",      "svc.test ",        "svc .test",     "svc.test\t",
        "/svc.test",  "svc.test/", "svc.test/pages", "https://svc.test", "user@svc.test", "svc.test?x",
        "svc.test#x", "svc.test:", "svc.test:0",     "svc.test:65536",   "svc.test:80x",  "svc.test:1:2",
        "a..b",       ".svc.test", "-svc.test",      "svc-.test",        "svc_1.test",    "svc%2etest",
        "1.2.3",      "300.1.1.1", "[::1",           "[::1]x",           "[svc.test]",    "svc.test\\x",
    };
    for (const char* text : malformed) {
        Json::Value root;
        root["url"]["Domain"] = text;
        QString domain;
        EXPECT_EQ(ServiceDomain::check(root, &domain), ServiceDomain::Fault::Malformed) << '"' << text << '"';
        EXPECT_EQ(domain, QString::fromUtf8(text));
    }
}

// An IPv4 address is four decimal numbers: written in octal or hex, or with
// a hex last part, it names another host for the browser than it seems to.
// A leading zero before an 8 or a 9 ("10.0.0.09") makes no octal number:
// the browser finds no host in it at all, where Qt reads a name.
// A name may end in the root's dot. Every address made from an accepted
// setting asks for exactly the host written.
TEST(ServiceDomain, AddressesAreReadOneWayAndPagesComeFromTheHostWritten)
{
    const struct
    {
        const char* domain;
        bool accepted;
    } cases[] = {
        {"10.0.0.1", true},           {"203.0.113.255:8443", true}, {"0.0.0.0", true},
        {"010.0.0.1", false},         {"010.1.1.1", false},         {"0x7f.0.0.1", false},
        {"0X7F.0.0.1:443", false},    {"1.032.3.4", false},         {"1.2.3.0x4", false},
        {"1.2.3.0x", false},          {"1.2.3.04", false},          {"1.2.3.256", false},
        {"1.2.3.4.", false},          {"1.2.3.4.5", false},         {"svc.0x1", false},
        {"svc.test.8", false},        {"example.com.", true},       {"example.com.:8443", true},
        {"Svc.Example.COM.", true},   {"example.com..", false},     {".", false},
        {"0x7f.example.com", true},   {"1.2.3.example", true},      {"设备.test.", true},
        {"[2001:db8::1]:8443", true}, {"10.0.0.09", false},         {"09.1.1.1", false},
        {"1.2.3.08", false},          {"1.09.3.4", false},          {"10.0.0.099", false},
        {"0.0.0.00", false},          {"10.0.0.9", true},           {"9.1.1.1", true},
        {"10.0.0.90", true},
    };
    for (const auto& c : cases) {
        QLocalData settings;
        ASSERT_TRUE(settings.Set("url/Domain", Json::Value(c.domain)));
        const ServiceDomain::Fault fault = ServiceDomain::check(settings.Root());
        EXPECT_EQ(fault, c.accepted ? ServiceDomain::Fault::None : ServiceDomain::Fault::Malformed)
            << '"' << c.domain << '"';
        const QString page = QClientHost::PageUrlOf(&settings, "login.html");
        if (!c.accepted) {
            EXPECT_TRUE(page.isEmpty()) << c.domain;
            continue;
        }
        const QString written = QString::fromUtf8(c.domain);
        const QString host =
            written.startsWith('[') ? written.mid(1, written.indexOf(']') - 1) : written.section(':', 0, 0);
        const QUrl url(page);
        if (written.startsWith('['))
            EXPECT_EQ(url.host(), host) << c.domain;
        else
            EXPECT_EQ(url.host(QUrl::FullyEncoded), QString::fromLatin1(QUrl::toAce(host)).toLower())
                << c.domain;
        EXPECT_EQ(url.path(), QString("/brimvat.or/pcclient-res/login.html")) << c.domain;
    }
}

TEST_F(HostPass, BrokenServiceDomainIsASettingsErrorAndNoPageIsLoaded)
{
    QStringList errors;
    host.SetSettingsErrorHandler([&errors](const QString& text) { errors << text; });
    const struct
    {
        const char* json;
        const char* told;
    } cases[] = {
        {"null", "is missing"},
        {"\"\"", "is empty"},
        {"\"svc.test/pages\"", "is not a host name: \"svc.test/pages\""},
        {"\"  \"", "is not a host name: \"  \""},
        {"42", "is not a text"},
    };
    for (const auto& c : cases) {
        errors.clear();
        ASSERT_TRUE(host.LocalData()->SetJson("url/Domain", c.json));
        EXPECT_FALSE(host.Run()) << c.json;
        ASSERT_EQ(errors.size(), 1) << c.json;
        EXPECT_TRUE(errors[0].contains("url/Domain")) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(dir.filePath("LocalSetting.json"))) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(c.told)) << errors[0].toStdString();
        EXPECT_EQ(host.PageUrl("login.html"), QString()) << c.json;
        host.Stop();
    }
    EXPECT_EQ(login.created, 0);
    EXPECT_EQ(networkErrors, 0);
    EXPECT_EQ(host.Get("logout"), QString("0")); // the login loop ends after the box
    EXPECT_TRUE(host.SettingsFailed());          // and the program says it could not start

    // Repaired, the next pass loads the login page.
    ASSERT_TRUE(host.LocalData()->SetJson("url/Domain", "\"svc.test:8443\""));
    ASSERT_TRUE(host.Run());
    EXPECT_EQ(login.urls, QStringList({"https://svc.test:8443/brimvat.or/pcclient-res/login.html"}));
    host.Stop();
}

TEST(ClientHost, FirstStartWithoutSettingsNamesTheFileToMakeAndWhatItMustHold)
{
    QTemporaryDir dir;
    // An installed program's folder cannot be written (one that does not
    // exist stands for it here, whoever runs the test); a build's can.
    const QString installed = dir.filePath("usr/lib/ovantis");
    const QString build = dir.path();
    const QString userConfig = dir.filePath("home/.config/Ovantis");
    const struct
    {
        QString programFolder;
        QString named;
    } cases[] = {
        {installed, userConfig + "/LocalSetting.json"},
        {build, build + "/LocalSetting.json"},
    };
    for (const auto& c : cases) {
        QClientHost host;
        host.Init(c.programFolder, userConfig);
        QStringList errors;
        host.SetSettingsErrorHandler([&errors](const QString& text) { errors << text; });
        int logins = 0;
        QClientHost::Windows windows;
        windows.createLogin = [&logins](QLocalData*, QRuntimeData*) -> ILoginWindow* {
            ++logins;
            return nullptr;
        };
        host.SetWindows(windows);
        EXPECT_FALSE(host.SettingsFailed());
        EXPECT_FALSE(host.Run());
        ASSERT_EQ(errors.size(), 1);
        const std::string text = errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(c.named + ", which does not exist")) << text;
        EXPECT_TRUE(errors[0].contains("url/Domain")) << text;
        EXPECT_TRUE(errors[0].contains("{\"url\": {\"Domain\": ")) << text;
        EXPECT_FALSE(errors[0].contains(installed + "/LocalSetting.json")) << text;
        EXPECT_EQ(logins, 0);
        EXPECT_TRUE(host.SettingsFailed());
    }
}

#include "ClientHostTest.moc"
