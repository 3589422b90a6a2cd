#include "app/JsonText.h"
#include "app/LocalData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>

namespace {

std::string fast(const Json::Value& value)
{
    return JsonText::fast(value);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// While it lives, no file of this process grows beyond `bytes`: a write past
// that fails (EFBIG) as on a full disk, its signal ignored.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0)
            return;
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        if (previousHandler_ == SIG_ERR)
            return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return active_; }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_ERR;
    bool active_ = false;
};

// Settings files with comments in every place the reader takes one: on a
// value's line, before a value, after the document, inside arrays, and at
// the very end, where even a block comment that is never closed is taken.
const char* const kCommentedSettings[] = {
    "{\"a\":1 // x \n}",
    "{\"a\":1, // x \n\"b\":2}",
    "{\"a\":1 /* c */, \"b\":{\"c\":2 // y\n}}",
    "// head \n{\"a\":1}",
    "{\n// before a \n\"a\":1,\n/* before b */ \"b\":[]}",
    "{\"a\": /* c */ 1}",
    "{\"a\":1}\n// tail ",
    "{\"a\":1 /* two\nlines */ }",
    "{\"l\":[1 // x \n, 2]}",
    "{\"l\":[ /* first */ 1, 2 /* last */ ], \"m\":[[1] // x \n,{} // y \n]}",
    "{\"a\":1} /*/",
    "{\"a\":[1,2]}\n/* never closed /",
    "{\"a\":1} // x ",
};

// Values as pages and hand edits send them, comments in the same places.
const char* const kCommentedValues[] = {
    "2 // x ", "/* c */ 3", "[1, // x \n 2]", "{\"k\": 1 // x \n}", "\"t\" /* t */", "[[] // e \n]",
};

} // namespace

TEST(LocalData, GetCreatesMissingPathsAsNull)
{
    QLocalData store;
    EXPECT_TRUE(store.Get("a/b").isNull());
    EXPECT_EQ(fast(store.Root()), "{\"a\":{\"b\":null}}\n");

    Json::Value list(Json::arrayValue);
    list.append(1);
    ASSERT_TRUE(store.Set("list", list));
    EXPECT_TRUE(store.Get("list[3]").isNull());
    EXPECT_EQ(fast(store.Root()["list"]), "[1,null,null,null]\n");

    // Empty parts are members with the empty name.
    store.Get("x//y");
    EXPECT_EQ(fast(store.Root()["x"]), "{\"\":{\"y\":null}}\n");
}

TEST(LocalData, SetFollowsThePathRules)
{
    struct Case
    {
        const char* before; // the document before, as JSON
        const char* path;
        bool stored;
        const char* after;
    } cases[] = {
        {"null", "a/b", true, "{\"a\":{\"b\":7}}"},
        {"{\"list\":[]}", "list[0]", true, "{\"list\":[7]}"},
        {"{\"list\":[1]}", "list[1]", true, "{\"list\":[1,7]}"},
        {"{\"list\":[1]}", "list[2]", false, "{\"list\":[1]}"},
        {"null", "list[0]", false, "{\"list\":null}"},
        {"{\"list\":{}}", "list[0]", false, "{\"list\":{}}"},
        {"{\"list\":[{\"n\":1}]}", "list[0]/n", true, "{\"list\":[{\"n\":7}]}"},
        {"null", "a[x]", true, "{\"a[x]\":7}"},
        {"null", "a[1]b", true, "{\"a[1]b\":7}"},
        {"{\"设备\":[]}", "设备[0]", true, "{\"设备\":[7]}"},
        {"{\"a\":\"text\"}", "a/b", false, "{\"a\":\"text\"}"},
        {"{\"a\":[1]}", "a/b", false, "{\"a\":[1]}"},
        {"{\"a\":5}", "a[0]", false, "{\"a\":5}"},
        {"null", "big[99999999999]", false, "{\"big\":null}"},
    };
    for (const Case& c : cases) {
        QLocalData store;
        Json::Value before;
        ASSERT_TRUE(JsonText::parse(std::string(c.before), before));
        if (!before.isNull()) {
            ASSERT_TRUE(store.Set("", Json::Value())); // make the root an object
        }
        for (const std::string& name : before.isObject() ? before.getMemberNames() : Json::Value::Members())
            ASSERT_TRUE(store.Set(QString::fromStdString(name), before[name]));
        QSignalSpy spy(&store, &QLocalData::SgnChanged);
        EXPECT_EQ(store.Set(QString::fromUtf8(c.path), Json::Value(7)), c.stored) << c.path;
        Json::Value expected;
        ASSERT_TRUE(JsonText::parse(std::string(c.after), expected));
        Json::Value actual = store.Root();
        actual.removeMember("");
        EXPECT_EQ(fast(actual), fast(expected)) << c.path;
        ASSERT_EQ(spy.count(), c.stored ? 1 : 0) << c.path;
        if (c.stored) {
            EXPECT_EQ(spy.at(0).at(0).toString(), QString::fromUtf8(c.path));
        }
    }
}

TEST(LocalData, ReadsThroughForeignValuesGiveNullAndChangeNothing)
{
    QLocalData store;
    ASSERT_TRUE(store.SetJson("a", "\"text\""));
    ASSERT_TRUE(store.SetJson("n", "[1]"));
    const std::string before = fast(store.Root());
    EXPECT_TRUE(store.Get("a/b/c").isNull());
    EXPECT_TRUE(store.Get("a[0]").isNull());
    EXPECT_TRUE(store.Get("n/x").isNull());
    // A far index would make the next save write that many nulls.
    EXPECT_TRUE(store.Get("n[2000000000]").isNull());
    EXPECT_TRUE(store.Get("fresh[5000]").isNull());
    EXPECT_EQ(fast(store.Root()), before);
    // Whatever a caller writes into that null goes nowhere.
    store.Get("a/b") = 5;
    EXPECT_TRUE(store.Get("a/b").isNull());
    EXPECT_EQ(fast(store.Root()), before);
    // Within the bound an index still grows the array.
    store.Get("n[1024]");
    EXPECT_EQ(store.Root()["n"].size(), 1025u);
}

TEST(LocalData, SetJsonParsesOrChangesNothing)
{
    QLocalData store;
    ASSERT_TRUE(store.SetJson("config/firstinstall", "0"));
    EXPECT_TRUE(store.Get("config/firstinstall").isInt());
    EXPECT_EQ(store.Get("config/firstinstall").asInt(), 0);
    QSignalSpy spy(&store, &QLocalData::SgnChanged);
    EXPECT_FALSE(store.SetJson("config/firstinstall", "{oops"));
    EXPECT_FALSE(store.SetJson("config/other", ""));
    // The reader takes a block comment left open only at the very end of a
    // text; stored one level down it would swallow the rest of the file.
    EXPECT_FALSE(store.SetJson("config/firstinstall", "2/*/"));
    EXPECT_FALSE(store.SetJson("config/other", "[1, 2] /* never closed /"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(fast(store.Root()), "{\"config\":{\"firstinstall\":0}}\n");
}

TEST(LocalData, ReadAndSaveRoundTripTheStyledFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("LocalSetting.json");
    ASSERT_TRUE(writeFile(path, QByteArray("{\n// the service\n\"url\" : {\"Domain\" : \"example.test\"},\n"
                                           "\"user\" : {\"history\" : [1, 2]}\n}\n\0trailing bytes ignored",
                                           110)));
    QLocalData store;
    ASSERT_TRUE(store.Read(path));
    EXPECT_EQ(store.FilePath(), path);
    EXPECT_EQ(JsonText::textOf(store.Get("url/Domain")), QString("example.test"));
    ASSERT_TRUE(store.SetJson("config/firstinstall", "0"));
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(readAll(path).toStdString(), std::string("{\n"
                                                       "   \"config\" : {\n"
                                                       "      \"firstinstall\" : 0\n"
                                                       "   },\n"
                                                       "   // the service\n"
                                                       "   \"url\" : {\n"
                                                       "      \"Domain\" : \"example.test\"\n"
                                                       "   },\n"
                                                       "   \"user\" : {\n"
                                                       "      \"history\" : [ 1, 2 ]\n"
                                                       "   }\n"
                                                       "}\n"));
    QLocalData again;
    ASSERT_TRUE(again.Read(path));
    EXPECT_EQ(fast(again.Root()), fast(store.Root()));
}

TEST(LocalData, WhateverReadAndSetJsonTakeIsSavedSoThatReadTakesItBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("LocalSetting.json");
    for (const char* settings : kCommentedSettings) {
        SCOPED_TRACE(settings);
        ASSERT_TRUE(writeFile(path, settings));
        QLocalData store;
        ASSERT_TRUE(store.Read(path));
        ASSERT_TRUE(store.Save());
        QLocalData unchanged;
        ASSERT_TRUE(unchanged.Read(path));
        EXPECT_EQ(fast(unchanged.Root()), fast(store.Root()));

        // Each value first, in the middle and last in the document, and as
        // an array element; values carry their comments along.
        ASSERT_TRUE(store.Set("zz", Json::Value(Json::arrayValue)));
        int index = 0;
        for (const char* value : kCommentedValues) {
            SCOPED_TRACE(value);
            const QString n = QString::number(index++);
            ASSERT_TRUE(store.SetJson("0/v" + n, value));
            ASSERT_TRUE(store.SetJson("n/v" + n, value));
            ASSERT_TRUE(store.SetJson("zz[" + n + "]", value));
        }
        ASSERT_TRUE(store.Save());
        QLocalData changed;
        ASSERT_TRUE(changed.Read(path));
        EXPECT_EQ(fast(changed.Root()), fast(store.Root()));
    }
}

TEST(LocalData, FailedReadKeepsStateAndSaveWritesNothing)
{
    QTemporaryDir dir;
    const QString bad = dir.filePath("bad.json");
    ASSERT_TRUE(writeFile(bad, "{\"a\":"));
    QLocalData store;
    EXPECT_FALSE(store.Read(bad));
    EXPECT_FALSE(store.Read(dir.filePath("missing.json")));
    EXPECT_TRUE(store.FilePath().isEmpty());
    EXPECT_FALSE(store.Save());
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.json")));

    const QString good = dir.filePath("good.json");
    ASSERT_TRUE(writeFile(good, "{\"k\":1}"));
    ASSERT_TRUE(store.Read(good));
    EXPECT_FALSE(store.Read(bad));
    EXPECT_EQ(store.FilePath(), good);
    EXPECT_EQ(store.Get("k").asInt(), 1);
}

TEST(LocalData, SaveWhoseFolderCannotBeMadeFailsAndTouchesNothing)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("settings");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/LocalSetting.json";
    ASSERT_TRUE(writeFile(path, "{\"keep\":1}"));
    QLocalData store;
    ASSERT_TRUE(store.Read(path));
    ASSERT_TRUE(store.SetJson("keep", "2"));
    // (Root ignores modes, so the folder is a path through a file instead.)
    store.SetFilePath(path + "/not-a-folder/LocalSetting.json");
    EXPECT_FALSE(store.Save());
    EXPECT_EQ(readAll(path), QByteArray("{\"keep\":1}"));
    store.SetFilePath(path);
    EXPECT_TRUE(store.Save());
    EXPECT_EQ(readAll(path), QByteArray("{\n   \"keep\" : 2\n}\n"));
}

TEST(LocalData, SaveCutOffHalfWayLeavesThePreviousFileWholeAndReadable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("LocalSetting.json");
    const QByteArray previous("{\n   \"keep\" : 1\n}\n");
    ASSERT_TRUE(writeFile(path, previous));
    QLocalData store;
    ASSERT_TRUE(store.Read(path));
    ASSERT_TRUE(store.Set("user/history", Json::Value(std::string(64 * 1024, 'h'))));
    {
        // The disk fills up after the first bytes of the new text.
        FileSizeLimit full(4096);
        ASSERT_TRUE(full.active());
        EXPECT_FALSE(store.Save());
    }
    EXPECT_EQ(readAll(path).toStdString(), previous.toStdString());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"LocalSetting.json"});
    QLocalData next;
    ASSERT_TRUE(next.Read(path));
    EXPECT_EQ(next.Get("keep").asInt(), 1);

    // With room again the same save goes through whole.
    ASSERT_TRUE(store.Save());
    ASSERT_TRUE(next.Read(path));
    EXPECT_EQ(fast(next.Root()), fast(store.Root()));
}

TEST(LocalData, SaveCreatesMissingFoldersAndPrivateNewFiles)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("config/Ovantis/LocalSetting.json");
    QLocalData store;
    store.SetFilePath(path);
    ASSERT_TRUE(store.SetJson("user/auto", "{\"password\":\"secret\"}"));
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

TEST(LocalData, LocatePrefersTheProgramFolderWhenWritable)
{
    QTemporaryDir dir;
    const QString app = dir.filePath("app");
    const QString user = dir.filePath("user");
    ASSERT_TRUE(QDir().mkpath(app));
    QLocalData::Location here = QLocalData::Locate(app, user);
    EXPECT_EQ(here.readFrom, app + "/LocalSetting.json");
    EXPECT_EQ(here.saveTo, app + "/LocalSetting.json");

    // A program folder that does not exist cannot be written: the settings
    // go to the user's folder, read from the program's copy until they exist.
    const QString readOnly = dir.filePath("missing-app");
    QLocalData::Location away = QLocalData::Locate(readOnly, user);
    EXPECT_EQ(away.readFrom, readOnly + "/LocalSetting.json");
    EXPECT_EQ(away.saveTo, user + "/LocalSetting.json");
    ASSERT_TRUE(QDir().mkpath(user));
    ASSERT_TRUE(writeFile(user + "/LocalSetting.json", "{}"));
    EXPECT_EQ(QLocalData::Locate(readOnly, user).readFrom, user + "/LocalSetting.json");
}

TEST(LocalData, SettingsTooDeepForTheNextStartAreRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("LocalSetting.json");
    ASSERT_TRUE(writeFile(path, "{\"keep\":1}"));
    QLocalData store;
    ASSERT_TRUE(store.Read(path));
    const std::string before = fast(store.Root());

    // A value nested as deep as the reader takes, stored one level down,
    // would make a file that no later start can read.
    Json::Value deep;
    ASSERT_TRUE(JsonText::parse(std::string(1000, '[') + std::string(1000, ']'), deep));
    EXPECT_FALSE(store.Set("a", deep));
    // So would a path with that many parts, through Set or through Get.
    QStringList parts;
    for (int i = 0; i < 1000; ++i)
        parts << "p";
    EXPECT_FALSE(store.Set(parts.join('/'), Json::Value(1)));
    EXPECT_TRUE(store.Get(parts.join('/')).isNull());
    EXPECT_EQ(fast(store.Root()), before);

    // Up to the bound of 512 levels, path and value together, what is saved
    // reads back.
    Json::Value allowed;
    const int valueDepth = 512 - 2;
    ASSERT_TRUE(JsonText::parse(std::string(valueDepth, '[') + std::string(valueDepth, ']'), allowed));
    EXPECT_TRUE(store.Set("a/b", allowed));
    EXPECT_FALSE(store.Set("x/y/z", allowed));
    ASSERT_TRUE(store.Save());
    QLocalData next;
    ASSERT_TRUE(next.Read(path));
    EXPECT_EQ(fast(next.Root()), fast(store.Root()));
}
