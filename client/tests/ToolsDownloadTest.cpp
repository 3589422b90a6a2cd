#include "windows/Tools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Serves "/pic" whole and "/stall" as a first part that never ends.
class PictureServer
{
public:
    PictureServer()
    {
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    ++requests;
                    if (request.startsWith("GET /stall")) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nPART");
                    } else {
                        socket->write(
                            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\npicture");
                        socket->disconnectFromHost();
                    }
                });
            }
        });
        listening = server.listen(QHostAddress::LocalHost, 0);
    }
    QByteArray Url(const char* path) const
    {
        return "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + path;
    }
    QTcpServer server;
    bool listening = false;
    int requests = 0;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitFor(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

// A download changes its target only once whole: an abandoned one leaves the
// earlier file as it was and no partial file behind.
TEST(ToolsDownload, NewDownloadAbandonsTheRunningOne)
{
    PictureServer server;
    ASSERT_TRUE(server.listening);
    QTemporaryDir dir;
    QTools tools;
    const QString first = dir.filePath("first.jpg");
    const QString second = dir.filePath("second.jpg");
    {
        QFile old(first);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old picture");
    }
    tools.DownloadPicture(server.Url("/stall"), first);
    ASSERT_TRUE(waitFor([&] { return server.requests == 1; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    tools.DownloadFile(QString::fromLatin1(server.Url("/pic")), second);
    ASSERT_TRUE(waitFor([&] { return readAll(second) == "picture"; }));
    EXPECT_EQ(readAll(first), QByteArray("old picture"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"first.jpg", "second.jpg"}));
}

TEST(ToolsDownload, InvalidUrlIsReportedAndLeavesTheDownloadAlone)
{
    PictureServer server;
    ASSERT_TRUE(server.listening);
    QTemporaryDir dir;
    QTools tools;
    const QString target = dir.filePath("pic.jpg");
    tools.DownloadPicture(server.Url("/pic"), target);
    testing::internal::CaptureStdout();
    tools.DownloadFile("http://[::1", dir.filePath("never.jpg"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Remote Url Error\n");
    EXPECT_FALSE(QFile::exists(dir.filePath("never.jpg")));
    ASSERT_TRUE(waitFor([&] { return readAll(target) == "picture"; }));
}
