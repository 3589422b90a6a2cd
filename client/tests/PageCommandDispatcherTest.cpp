#include "app/ClientHost.h"
#include "app/JsonText.h"
#include "app/LocalData.h"
#include "tests/PlatformFakes.h"
#include "web/JavaScriptBackend.h"
#include "web/PageScript.h"
#include "windows/PageCommandDispatcher.h"
#include "windows/PageWindow.h"
#include "windows/Tools.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

struct Script
{
    QString text;
    bool mainFrameOnly;
};

class FakeWindow : public IPageWindow
{
public:
    QWidget* PageWidget() override { return &widget; }
    void RunPageScript(const QString& script, bool mainFrameOnly) override
    {
        scripts.push_back({script, mainFrameOnly});
    }
    void PageGoBack() override { ++backs; }
    void PageGoForward() override { ++forwards; }

    QWidget widget;
    std::vector<Script> scripts;
    int backs = 0;
    int forwards = 0;
};

// A window that puts nothing in front of its base: every name reaches the
// dispatcher, and re-dispatched names are recorded.
class FakeBackend : public IJavaScriptBackend
{
public:
    void OnQuery(const QString& name, const QString& params, QString& result) override
    {
        names << name;
        if (dispatcher != nullptr)
            dispatcher->Dispatch(name, params, result);
    }
    PageCommandDispatcher* dispatcher = nullptr;
    QStringList names;
};

class PageCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        settingsFile = dir.filePath("LocalSetting.json");
        QFile file(settingsFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"url\":{\"Domain\":\"pages.test\"},\"list\":[1]}");
        file.close();
        ASSERT_TRUE(host.LocalData()->Read(settingsFile));
        Make(PageCommandDispatcher::WebDialogBase);
    }

    void Make(PageCommandDispatcher::Base base)
    {
        PageCommandContext context;
        context.localData = host.LocalData();
        context.runtimeData = &host;
        context.tools = &tools;
        context.window = &window;
        context.backend = &backend;
        context.cryptServerPort = [] { return 43210; };
        context.appDir = dir.filePath("app");
        dispatcher = std::make_unique<PageCommandDispatcher>(base, context);
        backend.dispatcher = dispatcher.get();
    }

    QString Query(const QString& name, const QString& params)
    {
        QString result;
        backend.OnQuery(name, params, result);
        return result;
    }

    QString Path(const QString& name) const { return dir.filePath(name); }

    static QString Code(int code) { return QString("{\"code\":%1}\n").arg(code); }

    QTemporaryDir dir;
    QString settingsFile;
    QClientHost host;
    QTools tools;
    FakeWindow window;
    FakeBackend backend;
    std::unique_ptr<PageCommandDispatcher> dispatcher;
    ScopedPlatformFakes fakes;
};

} // namespace

TEST_F(PageCommands, AnswersFollowTheCommandTable)
{
    host.Set("username", QString::fromUtf8("张三"));
    struct Case
    {
        const char* name;
        const char* params;
        const char* answer;
    } cases[] = {
        {"GetOS", "anything", "win32"},
        {"IsApp", "", "app"},
        {"GetCryptServerPort", "", "43210"},
        {"GetRuntimeData", "username", "张三"},
        {"GetRuntimeData", "never-set", ""},
        {"GetLocal", "url/Domain", "{\"data\" : \"pages.test\"\n}"},
        {"GetLocal", "url", "{\"data\" : {\n   \"Domain\" : \"pages.test\"\n}\n}"},
        {"GetLocal", "no/such/path", "{\"data\" : null\n}"},
        {"SetLocal", "", "{\"result\" : \"failed\"}"},
        {"SetLocal", "{\"path\":5,\"value\":1}", "{\"result\" : \"failed\"}"},
        {"SetLocal", "[1]", "{\"result\" : \"failed\"}"},
        {"SetRuntimeData", "", ""},
        {"SetRuntimeData", "{\"key\":[],\"value\":\"v\"}", ""},
        {"BroadcastMsg", "not json", ""},
        {"getlocal", "url/Domain", ""},
        {"GETOS", "", ""},
        {"NoSuchCommand", "", ""},
        {"UserPixUpdate", "img/avatar.png", ""},
        {"CloseFrame", "", ""},
        {"GoBack", "", ""},
        {"createNonce", "", "{\"result\" : \"failed\"}"},
        {"createNonce", "{\"len\":\"x\"}", ""},
        {"createNonce", "{\"len\":16}", "{\"result\" : \"failed\"}"},
        {"transformInformation", "{\"string\":\"abc\"}", "900150983CD24FB0D6963F7D28E17F72"},
        {"transformInformation", "", "{\"result\" : \"failed\"}"},
        {"transformInformation", "{\"string\":{}}", "{\"result\" : \"failed\"}"},
        {"dmsRequestSign", "{\"nonce\":\"a\",\"created\":\"bc\"}", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
        {"dmsRequestSign", "{\"nonce\":\"a\",\"created\":\"b\",\"password\":\"c\"}",
         "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
        {"dmsRequestSign", "{\"nonce\":\"ab\",\"created\":\"c\",\"password\":\"\"}",
         "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
        {"DeviceVersionSign", "{\"DevVersion\":\"abc\"}", ""}, // the main window's own
    };
    for (const Case& c : cases)
        EXPECT_EQ(Query(c.name, QString::fromUtf8(c.params)), QString::fromUtf8(c.answer))
            << c.name << " " << c.params;
}

TEST_F(PageCommands, MainDialogBaseHasNoSignCommandsButTheSharedOnes)
{
    Make(PageCommandDispatcher::MainDialogBase);
    EXPECT_EQ(Query("transformInformation", "{\"string\":\"abc\"}"), QString(""));
    EXPECT_EQ(Query("GetOS", ""), QString("win32"));
    QString result;
    EXPECT_TRUE(PageCommandDispatcher::DispatchSign("DeviceVersionSign", "{\"DevVersion\":\"abc\"}", result));
    EXPECT_EQ(result, QString("qZk+NkcGgWq6PiVxeFDCbJzQ2J0="));
    EXPECT_EQ(PageCommandDispatcher::SharedNames().size(), 28);
    for (const QString& name : PageCommandDispatcher::SharedNames()) {
        QString untouched("sentinel");
        // Every shared name is taken; "sentinel" shows which leave the answer alone.
        EXPECT_TRUE(dispatcher->Dispatch(name, "", untouched)) << name.toStdString();
    }
}

TEST_F(PageCommands, SetLocalStoresSavesAndAnnouncesTheChange)
{
    EXPECT_EQ(Query("SetLocal", "{\"path\":\"config/picturePath\",\"value\":\"/pics\"}"),
              QString("{\"result\" : \"success\"}"));
    EXPECT_EQ(backend.names, QStringList({"SetLocal", "BroadcastMsg"}));
    ASSERT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(window.scripts[0].text, PageScript::message(PageScript::SevenTabs, "LocalDataChanged", ""));
    EXPECT_FALSE(window.scripts[0].mainFrameOnly);
    QLocalData reread;
    ASSERT_TRUE(reread.Read(settingsFile));
    EXPECT_EQ(JsonText::textOf(reread.Get("config/picturePath")), QString("/pics"));

    // Without "value" the setting becomes null, and the file says so.
    EXPECT_EQ(Query("SetLocal", "{\"path\":\"config/picturePath\"}"), QString("{\"result\" : \"success\"}"));
    ASSERT_TRUE(reread.Read(settingsFile));
    EXPECT_TRUE(reread.Root()["config"].isMember("picturePath"));
    EXPECT_TRUE(reread.Get("config/picturePath").isNull());

    // A setting that could not be stored is not reported as stored.
    EXPECT_EQ(Query("SetLocal", "{\"path\":\"list[5]\",\"value\":1}"), QString("{\"result\" : \"failed\"}"));
    host.LocalData()->SetFilePath(Path("LocalSetting.json/below-a-file/x.json"));
    EXPECT_EQ(Query("SetLocal", "{\"path\":\"a\",\"value\":1}"), QString("{\"result\" : \"failed\"}"));
}

TEST_F(PageCommands, SetRuntimeDataStoresAndAnnounces)
{
    QSignalSpy changed(&host, &QRuntimeData::SgnChanged);
    EXPECT_EQ(Query("SetRuntimeData", "{\"key\":\"logout\",\"value\":\"1\"}"),
              QString("{\"result\" : \"success\"}"));
    EXPECT_EQ(host.Get("logout"), QString("1"));
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(window.scripts.size(), 1u);
    EXPECT_EQ(window.scripts[0].text, PageScript::message(PageScript::SevenTabs, "RuntimeDataChanged", ""));
    EXPECT_EQ(Query("SetRuntimeData", "{\"key\":\"x\",\"value\":5}"), QString(""));
    EXPECT_EQ(host.Get("x"), QString(""));
}

TEST_F(PageCommands, MessagesReachOnlyThisWindowsFrames)
{
    Query("BroadcastMsg", "{\"msg\":\"Hello\",\"paramString\":\"it's\\nfine\"}");
    Query("SendToMainMsg", "{\"msg\":\"Main\",\"paramString\":42}");
    Query("BroadcastMsg", "{\"paramString\":\"no name\"}");
    ASSERT_EQ(window.scripts.size(), 3u);
    EXPECT_EQ(window.scripts[0].text, PageScript::message(PageScript::SevenTabs, "Hello", "it's\nfine"));
    EXPECT_TRUE(window.scripts[0].text.contains("it\\'s\\nfine"));
    EXPECT_FALSE(window.scripts[0].mainFrameOnly);
    // A parameter that is no JSON string counts as empty.
    EXPECT_EQ(window.scripts[1].text, PageScript::message(PageScript::SevenTabs, "Main", ""));
    EXPECT_TRUE(window.scripts[1].mainFrameOnly);
    EXPECT_EQ(window.scripts[2].text, PageScript::message(PageScript::SevenTabs, "", "no name"));

    Make(PageCommandDispatcher::MainDialogBase);
    Query("SendToMainMsg", "{\"msg\":\"Six\"}");
    EXPECT_EQ(window.scripts.back().text, PageScript::message(PageScript::SixTabs, "Six", ""));
}

TEST_F(PageCommands, MoveFrameMovesOnlyWithinTheDesktop)
{
    fakes.screens.desktop = QRect(0, 0, 1000, 800);
    window.widget.setGeometry(100, 100, 300, 200);
    struct Case
    {
        const char* params;
        QPoint at;
    } cases[] = {
        {"10,-5", {110, 95}},   {"-200,0", {110, 95}},      {"590,0", {700, 95}},       {"1,0", {700, 95}},
        {"-700,505", {0, 600}}, {"0,1", {0, 600}},          {"a,b", {0, 600}},          {"5", {5, 600}},
        {"", {5, 600}},         {"2147483647,0", {5, 600}}, {"0,2147483647", {5, 600}},
    };
    for (const Case& c : cases) {
        Query("MoveFrame", c.params);
        EXPECT_EQ(window.widget.pos(), c.at) << c.params;
    }
}

TEST_F(PageCommands, WindowAndBrowserCommandsReachTheWindow)
{
    Query("GoBack", "");
    Query("GoForward", "");
    Query("GoForward", "");
    EXPECT_EQ(window.backs, 1);
    EXPECT_EQ(window.forwards, 2);
    EXPECT_EQ(Query("SetMainFrameSize", "{\"x1\":0,\"y1\":0,\"x2\":99,\"y2\":49}"), Code(0));
    EXPECT_EQ(window.widget.geometry(), QRect(0, 0, 100, 50));
    EXPECT_EQ(Query("SetMainFrameSize", "{\"x1\":0,\"y1\":0,\"x2\":99}"), Code(10001));
    EXPECT_EQ(Query("SetMainFrameSize", "{\"x1\":\"0\",\"y1\":0,\"x2\":99,\"y2\":49}"), Code(10001));
    EXPECT_EQ(Query("SetMainFrameSize", "{x1"), Code(10004));
    EXPECT_EQ(window.widget.geometry(), QRect(0, 0, 100, 50));

    EXPECT_EQ(Query("GetScreenSize", "ignored"),
              QString("{\"code\":0,\"data\":{\"nHeight\":1080,\"nWidth\":1920}}\n"));
    fakes.screens.present = false;
    EXPECT_EQ(Query("GetScreenSize", ""), QString(""));
}

TEST_F(PageCommands, DesktopServicesGoThroughThePlatformLayer)
{
    Query("OpenWeb", "https://pages.test/help");
    Query("PlaySound", "/sounds/alarm.wav");
    Query("UpdateApp", "--channel stable");
    ASSERT_EQ(fakes.shell.opened.size(), 1u);
    EXPECT_EQ(fakes.shell.opened[0], QUrl("https://pages.test/help"));
    EXPECT_EQ(fakes.sound.played, QStringList({"/sounds/alarm.wav"}));
    EXPECT_EQ(fakes.launcher.programs, QStringList({"update"}));
    EXPECT_EQ(fakes.launcher.argumentLists[0], QStringList({"--channel stable"}));

    EXPECT_EQ(Query("OpenBrowser", "{\"url\":\"https://pages.test/\"}"), Code(0));
    fakes.shell.answer = false;
    EXPECT_EQ(Query("OpenBrowser", "{\"url\":\"https://pages.test/\"}"), Code(-1));
    EXPECT_EQ(Query("OpenBrowser", "{}"), Code(10001));
    EXPECT_EQ(Query("OpenBrowser", "nope"), Code(10004));
    EXPECT_EQ(Query("GetMacAddress", ""), tools.GetMacAddress());
}

namespace {

bool makeFile(const QString& path, const QByteArray& bytes = QByteArray())
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString listParams(const QString& folder, const QString& ext)
{
    Json::Value params(Json::objectValue);
    params["path"] = folder.toStdString();
    params["ext"] = ext.toStdString();
    return JsonText::fastQ(params);
}

QString oneKey(const char* key, const QString& value)
{
    Json::Value params(Json::objectValue);
    params[key] = value.toUtf8().toStdString();
    return JsonText::fastQ(params);
}

} // namespace

TEST_F(PageCommands, FileListNestsTheListTextAsAString)
{
    EXPECT_EQ(Query("GetLocalFileList", listParams(Path("missing"), "jpg")),
              QString("{\"code\":0,\"filelist\":\"{\\\"code\\\":10002}\\n\"}\n"));
    ASSERT_TRUE(QDir().mkpath(Path("only-folders/sub")));
    EXPECT_EQ(Query("GetLocalFileList", listParams(Path("only-folders"), "jpg")),
              QString("{\"code\":0,\"filelist\":\"{\\\"code\\\":10005}\\n\"}\n"));

    const QString pics = Path("pics");
    ASSERT_TRUE(QDir().mkpath(pics));
    for (const char* name : {"c.JPG", "B.jpg", "a.jpg", "note.txt", ".hidden.jpg", "d.jpg.bak"})
        ASSERT_TRUE(makeFile(pics + "/" + name));
    EXPECT_EQ(Query("GetLocalFileList", listParams(pics, "png")),
              QString("{\"code\":0,\"filelist\":\"null\\n\"}\n"));

    Json::Value answer;
    ASSERT_TRUE(JsonText::parse(Query("GetLocalFileList", listParams(pics, "jpg")), answer));
    EXPECT_EQ(answer["code"].asInt(), 0);
    Json::Value list;
    ASSERT_TRUE(JsonText::parse(answer["filelist"].asString(), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(QString::fromStdString(list[0]["path"].asString()), pics + "/a.jpg");
    EXPECT_EQ(QString::fromStdString(list[1]["path"].asString()), pics + "/B.jpg");
    const QDateTime created = QFileInfo(pics + "/a.jpg").birthTime().isValid()
                                  ? QFileInfo(pics + "/a.jpg").birthTime()
                                  : QFileInfo(pics + "/a.jpg").metadataChangeTime();
    EXPECT_EQ(list[0]["nTimeStamp"].asLargestInt(), created.toSecsSinceEpoch());
    EXPECT_TRUE(list[0]["nTimeStamp"].isUInt());
    EXPECT_EQ(QString::fromStdString(list[0]["datetime"].asString()),
              created.toLocalTime().toString("yyyy-MM-dd"));
    EXPECT_EQ(list[0].getMemberNames(), (Json::Value::Members{"datetime", "nTimeStamp", "path"}));

    EXPECT_EQ(Query("GetLocalFileList", "{\"path\":\"x\"}"), Code(10001));
    EXPECT_EQ(Query("GetLocalFileList", "{\"path\":1,\"ext\":\"jpg\"}"), Code(10001));
    EXPECT_EQ(Query("GetLocalFileList", ""), Code(10004));
}

TEST_F(PageCommands, RenamePathAndDeleteReportCodes)
{
    ASSERT_TRUE(makeFile(Path("one.txt"), "1"));
    ASSERT_TRUE(makeFile(Path("two.txt"), "2"));
    auto rename = [this](const QString& from, const QString& to) {
        Json::Value params(Json::objectValue);
        params["oldName"] = from.toStdString();
        params["newName"] = to.toStdString();
        return Query("RenameLocalFile", JsonText::fastQ(params));
    };
    EXPECT_EQ(rename(Path("one.txt"), Path("two.txt")), Code(10003));
    EXPECT_EQ(rename(Path("none.txt"), Path("x.txt")), Code(10002));
    EXPECT_EQ(rename(Path("one.txt"), Path("three.txt")), Code(0));
    EXPECT_EQ(Query("RenameLocalFile", "{\"oldName\":\"a\"}"), Code(10001));

    EXPECT_EQ(Query("PathIsExist", oneKey("path", Path("three.txt"))), Code(0));
    EXPECT_EQ(Query("PathIsExist", oneKey("path", dir.path())), Code(0));
    EXPECT_EQ(Query("PathIsExist", oneKey("path", Path("one.txt"))), Code(10002));
    EXPECT_EQ(Query("PathIsExist", oneKey("path", "")), Code(10002));
    EXPECT_EQ(Query("PathIsExist", "{}"), Code(10001));

    ASSERT_TRUE(QFile::setPermissions(Path("two.txt"), QFileDevice::ReadOwner));
    EXPECT_EQ(Query("DeleteLocalFile", oneKey("filename", Path("two.txt"))), Code(0));
    EXPECT_FALSE(QFile::exists(Path("two.txt")));
    EXPECT_EQ(Query("DeleteLocalFile", oneKey("filename", Path("two.txt"))), Code(10002));
    // A folder is not removed, and keeps its permissions.
    ASSERT_TRUE(QDir().mkpath(Path("keep")));
    const QFileDevice::Permissions before = QFileInfo(Path("keep")).permissions();
    EXPECT_EQ(Query("DeleteLocalFile", oneKey("filename", Path("keep"))), Code(-1));
    EXPECT_TRUE(QFileInfo(Path("keep")).isDir());
    EXPECT_EQ(QFileInfo(Path("keep")).permissions(), before);
    EXPECT_EQ(Query("DeleteLocalFile", "{\"file\":\"x\"}"), Code(10001));
}

TEST_F(PageCommands, CreateDirFallsBackBelowTheProgramFolder)
{
    EXPECT_EQ(Query("CreateDir", "{\"path\":\"\",\"ext\":\"/Picture\"}"),
              QString("{\"code\":10006,\"path\":\"\"}\n"));
    const QString nested = Path("made/a/b");
    EXPECT_EQ(Query("CreateDir", JsonText::fastQ([&] {
                        Json::Value p(Json::objectValue);
                        p["path"] = nested.toStdString();
                        p["ext"] = "/Picture";
                        return p;
                    }())),
              QString("{\"code\":0,\"path\":\"%1\"}\n").arg(nested));
    EXPECT_TRUE(QFileInfo(nested).isDir());

    // Below a file nothing can be made: the folder comes under the program's.
    ASSERT_TRUE(makeFile(Path("plain")));
    Json::Value params(Json::objectValue);
    params["path"] = (Path("plain") + "/sub").toStdString();
    params["ext"] = "/Picture";
    EXPECT_EQ(Query("CreateDir", JsonText::fastQ(params)),
              QString("{\"code\":0,\"path\":\"%1\"}\n").arg(Path("app") + "/Picture"));
    EXPECT_TRUE(QFileInfo(Path("app/Picture")).isDir());
    params["ext"] = "/plain/x"; // the fallback cannot be made either
    Make(PageCommandDispatcher::WebDialogBase);
    PageCommandContext context = dispatcher->Context();
    context.appDir = dir.path();
    dispatcher = std::make_unique<PageCommandDispatcher>(PageCommandDispatcher::WebDialogBase, context);
    backend.dispatcher = dispatcher.get();
    EXPECT_EQ(Query("CreateDir", JsonText::fastQ(params)),
              QString("{\"code\":10006,\"path\":\"%1\"}\n").arg(Path("plain") + "/sub"));
    EXPECT_EQ(Query("CreateDir", "{\"path\":\"x\"}"), Code(10001));
}

TEST_F(PageCommands, Base64EncodeReadsRegularFilesOnly)
{
    ASSERT_TRUE(makeFile(Path("empty.bin")));
    ASSERT_TRUE(makeFile(Path("abc.bin"), "abc"));
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", Path("empty.bin"))),
              QString("{\"base64Value\":\"\",\"code\":0}\n"));
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", Path("abc.bin"))),
              QString("{\"base64Value\":\"YWJj\",\"code\":0}\n"));
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", Path("missing.bin"))), Code(10002));
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", dir.path())),
              QString("{\"base64Value\":\"\",\"code\":10008}\n"));
    // A FIFO would block the page's call until a writer came.
    const QString fifo = Path("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", fifo)),
              QString("{\"base64Value\":\"\",\"code\":10008}\n"));
    const QString unicode = Path(QString::fromUtf8("图片.bin"));
    ASSERT_TRUE(makeFile(unicode, "foobar"));
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", unicode)),
              QString("{\"base64Value\":\"Zm9vYmFy\",\"code\":0}\n"));
    EXPECT_EQ(Query("Base64Encode", "{\"filename\":null}"), Code(10002));
    EXPECT_EQ(Query("Base64Encode", "[]"), Code(10001));
    // Past 256 MiB the file is not read at all (a sparse file costs no disk).
    QFile huge(Path("huge.bin"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(256ll * 1024 * 1024 + 1));
    huge.close();
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", Path("huge.bin"))),
              QString("{\"base64Value\":\"\",\"code\":-1}\n"));
}

TEST_F(PageCommands, EmptyFolderMeansTheCurrentFolder)
{
    const QString here = QDir::currentPath();
    ASSERT_TRUE(makeFile(Path("current.log")));
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    Json::Value answer;
    const bool parsed = JsonText::parse(Query("GetLocalFileList", listParams("", "log")), answer);
    QDir::setCurrent(here);
    ASSERT_TRUE(parsed);
    Json::Value list;
    ASSERT_TRUE(JsonText::parse(answer["filelist"].asString(), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(QString::fromStdString(list[0]["path"].asString()), Path("current.log"));
}

TEST_F(PageCommands, PathsWithZeroCharactersNameNothing)
{
    ASSERT_TRUE(makeFile(Path("victim"), "keep me"));
    const QString cut = Path("victim") + QChar(0) + "tail";
    EXPECT_EQ(Query("DeleteLocalFile", oneKey("filename", cut)), Code(10002));
    EXPECT_EQ(Query("Base64Encode", oneKey("filename", cut)), Code(10002));
    EXPECT_EQ(Query("PathIsExist", oneKey("path", cut)), Code(10002));
    Json::Value rename(Json::objectValue);
    rename["oldName"] = Path("victim").toStdString();
    rename["newName"] = cut.toUtf8().toStdString();
    EXPECT_EQ(Query("RenameLocalFile", JsonText::fastQ(rename)), Code(10003));
    EXPECT_EQ(readAll(Path("victim")), QByteArray("keep me"));
}

TEST_F(PageCommands, FolderWithZeroCharacterListsAsMissing)
{
    const QString cut = dir.path() + QChar(0) + "tail";
    EXPECT_EQ(Query("GetLocalFileList", listParams(cut, "jpg")),
              QString("{\"code\":0,\"filelist\":\"{\\\"code\\\":10002}\\n\"}\n"));
    Json::Value params(Json::objectValue);
    params["path"] = (Path("new") + QChar(0) + "x").toUtf8().toStdString();
    params["ext"] = "/Picture";
    const QString answer = Query("CreateDir", JsonText::fastQ(params));
    EXPECT_TRUE(answer.startsWith("{\"code\":10006,")) << answer.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Path("new")));
}
