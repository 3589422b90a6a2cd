#pragma once

#include "services/LibcurlEx.h"
#include "windows/MainFrameServices.h"

#include <QObject>
#include <QString>

#include <functional>

// The user-picture download behind the main window's seam: one downloader
// whose result reaches `finished` on the GUI thread. Deleting it stops a
// running transfer, and no result is reported after that.
class QUserPictureService : public IUserPictureDownloader
{
public:
    QUserPictureService();

    void SetFileName(const QString& fileName) override;
    void SetUrl(const QString& url) override;
    void Start(std::function<void(int result)> finished) override;

    CLibcurlEx& Downloader() { return download; }

private:
    CLibcurlEx download;
    // Receives the result on the GUI thread; gone first, so nothing queued
    // for it is delivered once the service is being deleted.
    QObject receiver;
    std::function<void(int)> finishedHandler;
};
