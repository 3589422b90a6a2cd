#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class QSaveFile;

// Downloads the user's own picture into the skin folder on a thread of its
// own and reports 0 (downloaded) or -1 (not) with SignalUserPicDownloadFinished,
// which reaches the GUI thread queued.
//
// Use: SetFileName once ("UserDefined.jpg" when empty), then for each new
// picture SetUrl and start(); a start while a download runs does nothing, and
// a start without a new URL after a success does nothing either. The picture
// replaces the old one only when it arrived whole: a failed download leaves
// the old picture as it was. Deleting the object stops a running download.
class CLibcurlEx : public QThread
{
    Q_OBJECT

public:
    struct Limits
    {
        long connectTimeoutSeconds = 15;
        // A transfer slower than one byte a second for this long is given up.
        long stallSeconds = 30;
        qint64 maxBytes = 16 * 1024 * 1024;
    };

    explicit CLibcurlEx(QObject* parent = nullptr);
    ~CLibcurlEx() override;

    void SetFileName(QString name);
    void SetUrl(QString url);
    // The folder the picture goes to; "./skin" unless a test says otherwise.
    void SetSkinFolder(QString folder);
    void SetLimits(const Limits& limits);
    // Ends a running download soon, and any later one at once, without a signal.
    void Abort();

signals:
    void SignalUserPicDownloadFinished(int result);

protected:
    void run() override;

private:
    static size_t Write(char* data, size_t size, size_t count, void* self);
    static int Progress(void* self, long long, long long, long long, long long);
    int Download(const QString& address);

    QString fileName;
    QString url;
    QMutex urlLock;
    QString skinFolder = QStringLiteral("./skin");
    Limits limits;
    std::atomic<bool> aborted{false};
    // The file being written and its size, during a run only.
    QSaveFile* target = nullptr;
    qint64 written = 0;
};
