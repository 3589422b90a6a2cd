#include "web/BridgeAccess.h"
#include "web/CefBrowserHandler.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

TEST(BridgeAccess, OnlyTheServiceOriginAmongWebOrigins)
{
    struct Case
    {
        const char* origin;
        const char* domain;
        bool allowed;
    };
    const Case cases[] = {
        {"https://cloud.example.com", "cloud.example.com", true},
        {"https://cloud.example.com/", "cloud.example.com", true},
        {"https://CLOUD.example.com:443", "cloud.example.com", true},
        {"https://cloud.example.com", " cloud.example.com ", true},
        {"https://127.0.0.1:8443/", "127.0.0.1:8443", true},
        {"https://127.0.0.1:8443", "127.0.0.1:9443", false}, // another port is another origin
        {"https://127.0.0.1", "127.0.0.1:8443", false},
        {"http://cloud.example.com", "cloud.example.com", false}, // not over https
        {"https://evil.example.com", "cloud.example.com", false},
        {"https://cloud.example.com.evil.net", "cloud.example.com", false},
        {"https://evil.net", "evil.net@cloud.example.com", false}, // no user part tricks
        // A configured domain with a user part is refused as a whole, also for
        // the origin its host names: which host such a text means is left to
        // whoever reads it.
        {"https://cloud.example.com", "evil.net@cloud.example.com", false},
        {"https://evil.net", "cloud.example.com@evil.net", false},
        {"https://evil.net", ":@evil.net", false},
        {"https://cloud.example.com", "", false}, // no service known: nobody
        {"", "cloud.example.com", false},
        {"data:text/html,x", "cloud.example.com", false},
        {"about:blank", "cloud.example.com", false},
        {"qrc:/pages/index.html", "cloud.example.com", true}, // compiled into the program
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBridgeAccess::Allows(QUrl(QString::fromLatin1(c.origin)), QUrl(),
                                        QString::fromLatin1(c.domain), QStringLiteral("/nonexistent")),
                  c.allowed)
            << c.origin << " with domain " << c.domain;
    }
}

TEST(BridgeAccess, LocalPagesOnlyFromTheProgramsFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("program"));
    ASSERT_TRUE(QDir().mkpath(program + QStringLiteral("/pages")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("programs"))));
    const QString inside = program + QStringLiteral("/pages/index.html");
    const QString sibling = dir.filePath(QStringLiteral("programs/index.html")); // shares the name's prefix
    const QString link = program + QStringLiteral("/link.html");                 // points outside
    for (const QString& path : {inside, sibling}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(sibling, link));
    const QUrl fileOrigin(QStringLiteral("file:///"));
    const auto allows = [&](const QString& page) {
        return QBridgeAccess::Allows(fileOrigin, QUrl::fromLocalFile(page), QString(), program);
    };
    EXPECT_TRUE(allows(inside));
    EXPECT_FALSE(allows(sibling));
    EXPECT_FALSE(allows(link));
    EXPECT_FALSE(allows(program + QStringLiteral("/pages/../../programs/index.html")));
    EXPECT_FALSE(allows(program + QStringLiteral("/missing.html")));
    // A local frame inside a web page, or no program folder at all.
    EXPECT_FALSE(
        QBridgeAccess::Allows(fileOrigin, QUrl(QStringLiteral("https://evil.net/")), QString(), program));
    EXPECT_FALSE(QBridgeAccess::Allows(fileOrigin, QUrl::fromLocalFile(inside), QString(), QString()));
}

TEST(BridgeAccess, CertificateErrorsAcceptedOnlyForLoopbackWhenAsked)
{
    struct Case
    {
        const char* url;
        bool overridable;
        bool asked;
        bool accepted;
    };
    const Case cases[] = {
        {"https://127.0.0.1:4443/page.html", true, true, true},
        {"https://127.0.0.1:4443/page.html", true, false, false}, // the product never accepts one
        {"https://127.0.0.1:4443/page.html", false, true, false},
        {"https://localhost:4443/page.html", true, true, false},
        {"https://127.0.0.2/page.html", true, true, false},
        {"https://cloud.example.com/", true, true, false},
        {"https://127.0.0.1.evil.net/", true, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CefBrowserHandler::AcceptsCertificateError(QUrl(QString::fromLatin1(c.url)), c.overridable,
                                                             c.asked),
                  c.accepted)
            << c.url;
}

} // namespace
