#include "services/UserPictureService.h"

QUserPictureService::QUserPictureService()
{
    QObject::connect(&download, &CLibcurlEx::SignalUserPicDownloadFinished, &receiver, [this](int result) {
        if (finishedHandler)
            finishedHandler(result);
    });
}

void QUserPictureService::SetFileName(const QString& fileName)
{
    download.SetFileName(fileName);
}

void QUserPictureService::SetUrl(const QString& url)
{
    download.SetUrl(url);
}

void QUserPictureService::Start(std::function<void(int result)> finished)
{
    finishedHandler = std::move(finished);
    download.start();
}
