// A page on the real web engine asks for a device's port the way the service's
// pages do: "InitP2P", then "AddPort" until the answer is a port. The port
// client behind the main window is the real one on the tunnel library, with
// its links from loopback device ends; the port it answers must carry bytes.

#include "app/LocalData.h"
#include "services/P2PClient.h"
#include "tests/MainFrameFakes.h"
#include "tests/PlatformFakes.h"
#include "web/BridgeAccess.h"
#include "web/EventWait.h"
#include "web/PageServer.h"
#include "web/Web.h"
#include "web/CefBrowserHandler.h"
#include "web/WebBrowser.h"
#include "windows/MainFrame.h"

#include "ChannelLoopback.h"
#include "LoopbackLinkSource.h"

#include <QTemporaryDir>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Korvel::Tou::Testing::connectLoopback;
using Korvel::Tou::Testing::echoesExactly;
using Korvel::Tou::Testing::EchoServer;
using Korvel::Tou::Testing::LoopbackLinks;
using Korvel::Tou::Testing::randomBytes;

constexpr int kWaitMs = 20000;

// The page initialises the port client, then asks for device D1's port every
// 100 ms and shows the first answer that is not "0" as its title.
QByteArray mainPage(uint16_t echoPort)
{
    return QStringLiteral(
               R"(<!doctype html><html><head><meta charset="utf-8"><title>asking</title></head><body><script>
native.query('InitP2P', JSON.stringify({svrip: '127.0.0.1', svrport: 9, passwordkey: 'key'}));
var timer = setInterval(function () {
  var port = native.query('AddPort', JSON.stringify({deviceid: 'D1', targetport: %1}));
  if (port && port !== '0') { clearInterval(timer); document.title = 'port:' + port; }
}, 100);
</script></body></html>)")
        .arg(echoPort)
        .toUtf8();
}

QString profileFolder()
{
    static QTemporaryDir root;
    return root.filePath(QStringLiteral("portmap-profile"));
}

TEST(PortMapPage, PageMapsADevicePortThatCarriesData)
{
    ScopedPlatformFakes platform;
    ScopedMainFrameServices services;
    MainFrameServices::Current().createPortClient = [] { return std::make_unique<CP2PClient>(); };
    EchoServer echo;
    LoopbackLinks links;
    PageServer service;
    QLocalData settings;
    MapRuntimeData runtime;

    const QString prefix = QStringLiteral("/brimvat.or/pcclient-res/");
    service.setPage(prefix + QStringLiteral("index.html"), mainPage(echo.port()));
    QString error;
    ASSERT_TRUE(service.start(&error)) << error.toStdString();
    QBridgeAccess::SetServiceDomain(service.host());
    ASSERT_TRUE(settings.SetJson(QStringLiteral("url/Domain"), QStringLiteral("\"%1\"").arg(service.host())));

    QWebConfig config;
    config.cachePath = profileFolder();
    config.acceptLoopbackCertificates = true;
    auto web = std::make_unique<QWeb>(config);
    auto frame = std::make_unique<QMainFrame>(&settings, &runtime);
    frame->show();
    frame->LoadUrl(service.url(prefix + QStringLiteral("index.html")));

    auto title = [&]() -> QString {
        QWebEnginePage* page = frame->GetBrowser()->Handler();
        return page ? page->title() : QString();
    };
    const bool answered = waitUntil([&] { return title().startsWith(QLatin1String("port:")); }, kWaitMs);
    EXPECT_TRUE(answered) << title().toStdString();
    if (answered) {
        const int port = title().mid(5).toInt();
        ASSERT_GT(port, 0);
        const int player = connectLoopback(uint16_t(port));
        EXPECT_TRUE(echoesExactly(player, randomBytes(256 << 10, 21)));
        ::close(player);
        EXPECT_EQ(1, links.asked());
    }

    frame.reset();
    web->Shutdown();
    web.reset();
    service.stop();
    QBridgeAccess::SetServiceDomain(QString());
}

} // namespace
