#include "windows/Tools.h"
#include "platform/HardwareAddress.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cstdio>

QTools::QTools() : manager(new QNetworkAccessManager(this))
{
    appDir = QCoreApplication::applicationDirPath();
    macAddress = FirstHardwareAddress();
}

QTools::~QTools()
{
    delete file;
    file = nullptr;
    delete manager;
    manager = nullptr;
}

QString QTools::FirstHardwareAddress()
{
    return ::FirstHardwareAddress();
}

bool QTools::IsDir(const QString& path)
{
    return QFileInfo(path).isDir();
}

bool QTools::SetAutoStart(bool on)
{
    return Platform::AutoStart().SetEnabled(on);
}

bool QTools::UpdateApp(QString param)
{
    return Platform::Launcher().StartDetached(QStringLiteral("update"), QStringList{param});
}

void QTools::DownloadPicture(const QByteArray& url, QString path)
{
    Start(QUrl(QString::fromLatin1(url)), path);
}

void QTools::DownloadFile(QString url, QString path)
{
    const QUrl remote = QUrl::fromEncoded(url.toLatin1(), QUrl::TolerantMode);
    if (!remote.isValid()) {
        std::printf("Remote Url Error\n");
        std::fflush(stdout);
        return;
    }
    Start(remote, path);
}

void QTools::Start(const QUrl& url, const QString& path)
{
    // An unfinished file is dropped; its target stays as it was.
    delete file;
    file = new QSaveFile(path, this);
    file->open(QIODevice::WriteOnly);
    if (manager != nullptr) {
        // Takes a reply still running with it.
        delete manager;
        reply = nullptr;
    }
    manager = new QNetworkAccessManager(this);
    connect(manager, &QNetworkAccessManager::finished, this, &QTools::replyFinished);
    reply = manager->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::readyRead, this, &QTools::onReadyRead);
}

void QTools::onReadyRead()
{
    if (file != nullptr && reply != nullptr)
        file->write(reply->readAll());
}

void QTools::replyFinished(QNetworkReply* finished)
{
    Q_UNUSED(finished);
    if (reply != nullptr) {
        if (reply->error() == QNetworkReply::NoError && file != nullptr) {
            file->write(reply->readAll());
            file->commit();
        }
        reply->deleteLater();
        reply = nullptr;
    }
    // Uncommitted, the partial file goes and the target is left alone.
    delete file;
    file = nullptr;
}
