#include "app/LocalData.h"
#include "web/BridgeAccess.h"
#include "web/PageScript.h"
#include "web/WebBrowser.h"
#include "windows/WebDialog.h"

#include <QHBoxLayout>
#include <QList>
#include <QPair>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A page window without an engine: scripts it would run are recorded.
class ScriptRecordingDialog : public QWebDialog
{
public:
    ScriptRecordingDialog() : QWebDialog(nullptr, nullptr, nullptr) {}
    QList<QPair<QString, bool>> scripts;
    void RunJavaScript(QString script, bool mainFrameOnly) override
    {
        scripts.append({script, mainFrameOnly});
    }
    using QWebDialog::RunJavaScript;
};

TEST(WebDialog, IsAFramelessPageWindowHoldingOnlyItsBrowser)
{
    QWebDialog dialog(nullptr, nullptr, nullptr);
    EXPECT_EQ(int(dialog.windowFlags()), 59393);
    EXPECT_EQ(dialog.size(), QSize(684, 584));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("QWebDialog"));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("QWebDialog"));
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_MouseTracking));
    auto* layout = dialog.findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout"));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 0);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QWebBrowser* web = dialog.GetBrowser();
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->objectName(), QStringLiteral("web"));
    EXPECT_EQ(web->parentWidget(), &dialog);
    EXPECT_EQ(web->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(web->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(web->focusPolicy(), Qt::StrongFocus);
}

TEST(WebDialog, AnswersThePageWindowCommandSet)
{
    ScriptRecordingDialog dialog;
    struct Case
    {
        const char* name;
        const char* params;
        QString answer;
    };
    const Case cases[] = {
        {"transformInformation", R"({"string":"abc"})", QStringLiteral("900150983CD24FB0D6963F7D28E17F72")},
        {"transformInformation", "", QStringLiteral(R"({"result" : "failed"})")},
        {"GetOS", "anything", QStringLiteral("win32")},
        {"IsApp", "", QStringLiteral("app")},
        // The main window's own commands are not page-window commands.
        {"UserPixUpdate", "img/avatar.png", QString()},
        {"ToHome", "", QString()},
        {"getos", "", QString()},
    };
    for (const Case& c : cases) {
        QString answer;
        dialog.OnQuery(QString::fromLatin1(c.name), QString::fromLatin1(c.params), answer);
        EXPECT_EQ(answer, c.answer) << c.name;
    }
    QString nonce;
    dialog.OnQuery(QStringLiteral("createNonce"), QStringLiteral(R"({"len":"16"})"), nonce);
    EXPECT_EQ(nonce.size(), 16);
    EXPECT_TRUE(dialog.scripts.isEmpty());
}

TEST(WebDialog, PageMessagesGoToItsOwnPageWithTheSevenTabPair)
{
    ScriptRecordingDialog dialog;
    QString answer;
    dialog.OnQuery(QStringLiteral("BroadcastMsg"), QStringLiteral(R"({"msg":"It's","paramString":"a\nb"})"),
                   answer);
    dialog.OnQuery(QStringLiteral("SendToMainMsg"), QStringLiteral(R"({"msg":"Main","paramString":"x"})"),
                   answer);
    EXPECT_TRUE(answer.isEmpty());
    ASSERT_EQ(dialog.scripts.size(), 2);
    EXPECT_EQ(dialog.scripts.at(0).first,
              PageScript::message(PageScript::SevenTabs, QStringLiteral("It's"), QStringLiteral("a\nb")));
    EXPECT_FALSE(dialog.scripts.at(0).second);
    EXPECT_EQ(dialog.scripts.at(1).first,
              PageScript::message(PageScript::SevenTabs, QStringLiteral("Main"), QStringLiteral("x")));
    EXPECT_TRUE(dialog.scripts.at(1).second);
}

TEST(WebDialog, FirstPageWindowFixesTheServiceFromTheSettings)
{
    QBridgeAccess::SetServiceDomain(QString());
    QLocalData settings;
    ASSERT_TRUE(settings.SetJson(QStringLiteral("url/Domain"), QStringLiteral(R"("cloud.example.com")")));
    {
        QWebDialog login(&settings, nullptr, nullptr);
        EXPECT_EQ(QBridgeAccess::ServiceDomain(), QStringLiteral("cloud.example.com"));
    }
    // A page that rewrites the setting does not move the bridge elsewhere.
    ASSERT_TRUE(settings.SetJson(QStringLiteral("url/Domain"), QStringLiteral(R"("evil.example.net")")));
    QWebDialog later(&settings, nullptr, nullptr);
    EXPECT_EQ(QBridgeAccess::ServiceDomain(), QStringLiteral("cloud.example.com"));

    // Settings without the member stay without it.
    QBridgeAccess::SetServiceDomain(QString());
    QLocalData empty;
    QWebDialog bare(&empty, nullptr, nullptr);
    EXPECT_TRUE(QBridgeAccess::ServiceDomain().isEmpty());
    EXPECT_FALSE(empty.Root().isMember("url"));
    QBridgeAccess::SetServiceDomain(QString());
}

TEST(WebDialog, AnExceptionOfAWindowsOwnCommandAnswersEmpty)
{
    // A window's own command that lets a library error escape, as a wrong
    // JSON type in a page's parameters does.
    class ThrowingDialog : public QWebDialog
    {
    public:
        ThrowingDialog() : QWebDialog(nullptr, nullptr, nullptr) {}
        void OnQuery(const QString& name, const QString& params, QString& result) override
        {
            if (name == QLatin1String("Throw")) {
                result = QStringLiteral("partial");
                throw std::runtime_error("wrong type");
            }
            QWebDialog::OnQuery(name, params, result);
        }
    } dialog;
    QString result;
    dialog.GetBrowser()->OnQuery(nullptr, QStringLiteral("Throw"), QString(), result);
    EXPECT_EQ(result, QString(""));
    EXPECT_FALSE(result.isNull());
    dialog.GetBrowser()->OnQuery(nullptr, QStringLiteral("GetOS"), QString(), result);
    EXPECT_EQ(result, QStringLiteral("win32"));
}

} // namespace
