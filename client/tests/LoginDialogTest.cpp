#include "app/JsonText.h"
#include "app/LocalData.h"
#include "tests/MainFrameFakes.h"
#include "windows/LoginDialog.h"
#include "windows/LoginRecord.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

Json::Value parsed(const char* text)
{
    Json::Value value;
    EXPECT_TRUE(JsonText::parse(std::string(text), value)) << text;
    return value;
}

std::string names(const Json::Value& history)
{
    std::string out;
    for (const Json::Value& entry : history)
        out += entry["name"].asString() + "@" + std::to_string(entry["timeStamp"].asInt64()) + " ";
    return out;
}

TEST(LoginRecord, RecentUsersNewestFirstEachOnceAtMostFive)
{
    const qint64 now = 5000000000; // after 2038: stamps beyond 32 bits stay
    struct Case
    {
        const char* history;
        const char* user;
        const char* expected;
    };
    const Case cases[] = {
        {"[]", "ann", "ann@5000000000 "},
        {R"([{"name":"a","timeStamp":1},{"name":"b","timeStamp":2},{"name":"c","timeStamp":3},
             {"name":"d","timeStamp":4},{"name":"e","timeStamp":5}])",
         "f", "f@5000000000 e@5 d@4 c@3 b@2 "},
        {R"([{"name":"b","timeStamp":9},{"name":"a","timeStamp":7}])", "a", "a@5000000000 b@9 "},
        // A stamp that is text, or a name that is not, is dropped.
        {R"([{"name":"b","timeStamp":"9"},{"name":5,"timeStamp":3},{"name":"c","timeStamp":4999999999}])",
         "a", "a@5000000000 c@4999999999 "},
        // Names outside Latin-1 stay themselves and apart.
        {R"([{"name":"张三","timeStamp":1}])", "李四", "李四@5000000000 张三@1 "},
    };
    for (const Case& c : cases) {
        Json::Value out;
        ASSERT_TRUE(LoginRecord::UpdatedHistory(parsed(c.history), QString::fromUtf8(c.user), now, out));
        EXPECT_EQ(names(out), c.expected) << c.history;
    }
    Json::Value untouched = "kept";
    EXPECT_FALSE(LoginRecord::UpdatedHistory(Json::Value(), "a", now, untouched));
    EXPECT_FALSE(LoginRecord::UpdatedHistory(parsed("{}"), "a", now, untouched));
    EXPECT_EQ(untouched, Json::Value("kept"));
}

class LoginDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        settings.SetFilePath(dir.filePath(QStringLiteral("LocalSetting.json")));
    }
    QTemporaryDir dir;
    QLocalData settings;
    MapRuntimeData runtime;
};

TEST_F(LoginDialogTest, LoginCompleteRecordsTheUserAndEndsAccepted)
{
    struct Case
    {
        const char* params;
        const char* user;
        const char* storedPassword;
        bool autoLogin;
    };
    const Case cases[] = {
        {R"({"username":"ann","password":"pw","autoLogin":false})", "ann", "", false},
        {R"({"username":"ann","password":"pw","autoLogin":true})", "ann", "pw", true},
        {R"({"username":"ann","password":"pw","autoLogin":"yes"})", "ann", "", false},
        {"not json", "", "", false},
    };
    for (const Case& c : cases) {
        QLoginDialog dialog(&settings, &runtime);
        QString result;
        dialog.OnQuery(QStringLiteral("LoginComplete"), QString::fromLatin1(c.params), result);
        EXPECT_TRUE(result.isEmpty());
        EXPECT_TRUE(dialog.LoginDone());
        EXPECT_EQ(runtime.Get(QStringLiteral("username")), QString::fromLatin1(c.user)) << c.params;
        const Json::Value record = settings.Root()["user"]["auto"];
        EXPECT_EQ(record["name"].asString(), c.user) << c.params;
        EXPECT_EQ(record["password"].asString(), c.storedPassword) << c.params;
        EXPECT_EQ(record["autoLogin"].asBool(), c.autoLogin) << c.params;
        // Without a history in the settings no login makes one.
        EXPECT_FALSE(settings.Root()["user"].isMember("history"));
        // The browser closes (no engine here: the close is reported by hand).
        dialog.OnWebCanClose();
        EXPECT_EQ(dialog.ExecOrResult(), 1) << c.params;
    }
    EXPECT_EQ(runtime.Get(QStringLiteral("password")), QString());
}

TEST_F(LoginDialogTest, ClosingWithoutALoginEndsRejectedAndTheHistoryGrows)
{
    QLoginDialog closed(&settings, &runtime);
    QString result;
    closed.OnQuery(QStringLiteral("CloseFrame"), QString(), result);
    closed.OnWebCanClose();
    // The browser closed before the modal run: the recorded answer, no hang.
    EXPECT_EQ(closed.ExecOrResult(), 0);

    settings.SetJson(QStringLiteral("user/history"), QStringLiteral("[]"));
    QLoginDialog dialog(&settings, &runtime);
    dialog.OnQuery(QStringLiteral("LoginComplete"), QStringLiteral(R"({"username":"张三"})"), result);
    const Json::Value history = settings.Root()["user"]["history"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["name"].asString(), "张三");
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Ovantis"));
    EXPECT_EQ(dialog.size(), QSize(330, 500));
    // The shared page-window commands stay reachable.
    dialog.OnQuery(QStringLiteral("GetOS"), QString(), result);
    EXPECT_EQ(result, QStringLiteral("win32"));
}

} // namespace
