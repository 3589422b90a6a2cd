#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSaveFile;
class QNetworkAccessManager;
class QNetworkReply;

// The utility object every page window holds: the machine's hardware
// address, folder tests, one download at a time, the auto-start entry and the
// external "update" program.
class QTools : public QObject
{
    Q_OBJECT

public:
    QTools();
    ~QTools() override;

    QString GetMacAddress() const { return macAddress; }
    QString GetAppDir() const { return appDir; }
    static bool IsDir(const QString& path);
    bool SetAutoStart(bool on);
    bool UpdateApp(QString param);

    // Downloads into `path`, which changes only when the whole file has
    // arrived; a new download abandons the one in progress, whose target is
    // left as it was.
    void DownloadPicture(const QByteArray& url, QString path);
    // The same, for a URL that must be valid in tolerant mode.
    void DownloadFile(QString url, QString path);

    // The machine's hardware address (platform/HardwareAddress.h).
    static QString FirstHardwareAddress();

public slots:
    void replyFinished(QNetworkReply* finished);
    void onReadyRead();

private:
    void Start(const QUrl& url, const QString& path);

    QString macAddress;
    QString appDir;
    QNetworkAccessManager* manager = nullptr;
    QNetworkReply* reply = nullptr;
    QSaveFile* file = nullptr;
};
