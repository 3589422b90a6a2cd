#include "services/LibcurlEx.h"

#include <QDir>
#include <QMutexLocker>
#include <QSaveFile>

#include <curl/curl.h>

#include <mutex>

namespace {

void initCurlOnce()
{
    // Process-wide and never undone: other threads may still be using it.
    static std::once_flag done;
    std::call_once(done, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

} // namespace

CLibcurlEx::CLibcurlEx(QObject* parent) : QThread(parent)
{
    initCurlOnce();
}

CLibcurlEx::~CLibcurlEx()
{
    Abort();
    wait();
}

void CLibcurlEx::SetFileName(QString name)
{
    fileName = std::move(name);
}

void CLibcurlEx::SetUrl(QString address)
{
    QMutexLocker lock(&urlLock);
    url = std::move(address);
}

void CLibcurlEx::SetSkinFolder(QString folder)
{
    skinFolder = std::move(folder);
}

void CLibcurlEx::SetLimits(const Limits& value)
{
    limits = value;
}

void CLibcurlEx::Abort()
{
    aborted = true;
}

size_t CLibcurlEx::Write(char* data, size_t size, size_t count, void* self)
{
    auto* download = static_cast<CLibcurlEx*>(self);
    const qint64 bytes = static_cast<qint64>(size * count);
    download->written += bytes;
    if (download->written > download->limits.maxBytes)
        return 0; // ends the transfer as a write error
    return download->target->write(data, bytes) == bytes ? size * count : 0;
}

int CLibcurlEx::Progress(void* self, long long, long long, long long, long long)
{
    return static_cast<CLibcurlEx*>(self)->aborted ? 1 : 0;
}

void CLibcurlEx::run()
{
    // The URL is copied, not held: a SetUrl on the GUI thread must never
    // wait for a slow transfer.
    QString address;
    {
        QMutexLocker lock(&urlLock);
        address = url;
    }
    if (address.isEmpty() || aborted)
        return;
    const int result = Download(address);
    if (result == 1)
        return; // no handle, or stopped
    if (result == 0) {
        QMutexLocker lock(&urlLock);
        if (url == address)
            url.clear();
    }
    emit SignalUserPicDownloadFinished(result);
}

// 0 downloaded, -1 not, 1 nothing to report.
int CLibcurlEx::Download(const QString& address)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return 1;
    const QString name = fileName.isEmpty() ? QStringLiteral("UserDefined.jpg") : fileName;
    // Written beside the old picture and put in its place only when whole.
    QSaveFile file(QDir(skinFolder).filePath(name));
    if (!file.open(QIODevice::WriteOnly)) {
        curl_easy_cleanup(curl);
        return -1;
    }
    target = &file;
    written = 0;
    const QByteArray urlBytes = address.toLatin1();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CLibcurlEx::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CLibcurlEx::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // An error page is not a picture.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    target = nullptr;
    if (aborted) {
        file.cancelWriting();
        return 1;
    }
    if (code != CURLE_OK) {
        file.cancelWriting();
        return -1;
    }
    return file.commit() ? 0 : -1;
}
