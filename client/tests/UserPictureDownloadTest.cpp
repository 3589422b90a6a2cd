#include "app/ClientHost.h"
#include "app/ProgramWindows.h"
#include "services/LibcurlEx.h"
#include "services/UserPictureService.h"
#include "windows/MainFrameServices.h"
#include "windows/SkinFolder.h"

#include "picture/PictureService.h"
#include "web/EventWait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class UserPictureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        ASSERT_TRUE(skin.isValid());
        download.SetSkinFolder(skin.path());
        download.SetFileName("UserDefined.jpg");
        QObject::connect(&download, &CLibcurlEx::SignalUserPicDownloadFinished, &receiver,
                         [this](int result) { results.push_back(result); });
        QFile old(Picture());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old avatar");
    }
    QString Picture() const { return skin.filePath("UserDefined.jpg"); }
    bool Run(const QByteArray& url)
    {
        const size_t before = results.size();
        download.SetUrl(QString::fromLatin1(url));
        download.start();
        return waitUntil([&] { return results.size() > before && download.isFinished(); }, 15000);
    }

    PictureService service;
    QTemporaryDir skin;
    QObject receiver;
    CLibcurlEx download;
    std::vector<int> results;
};

} // namespace

TEST_F(UserPictureTest, AWholePictureReplacesTheOldOneOnce)
{
    const QByteArray picture(50000, 'j');
    service.SetPicture("/me.jpg", picture);
    ASSERT_TRUE(Run(service.Url("/me.jpg")));
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(readAll(Picture()), picture);

    // The URL was used up: starting again reports nothing and fetches nothing.
    download.start();
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(service.Hits("/me.jpg"), 1);
}

TEST_F(UserPictureTest, FailuresLeaveTheOldPictureWhole)
{
    PictureService::Answer notFound;
    notFound.status = 404;
    notFound.body = "<html>no such picture</html>";
    PictureService::Answer partial;
    partial.kind = PictureService::Answer::Partial;
    partial.body = QByteArray(4000, 'p');
    PictureService::Answer big;
    big.body = QByteArray(3000, 'b');
    service.SetAnswer("/missing", notFound);
    service.SetAnswer("/partial", partial);
    service.SetAnswer("/big", big);
    CLibcurlEx::Limits limits;
    limits.maxBytes = 2000;
    download.SetLimits(limits);

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QByteArray closedUrl = "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/me.jpg";
    closed.close();

    for (const QByteArray& url : {QByteArray("file:///etc/hostname"), service.Url("/partial"),
                                  service.Url("/big"), closedUrl, service.Url("/missing")}) {
        ASSERT_TRUE(Run(url)) << url.constData();
        EXPECT_EQ(results.back(), -1) << url.constData();
        EXPECT_EQ(readAll(Picture()), QByteArray("old avatar")) << url.constData();
    }
    EXPECT_EQ(QDir(skin.path()).entryList(QDir::Files), QStringList{"UserDefined.jpg"});

    // A failed URL stays and is tried again by the next start.
    service.SetPicture("/missing", "now here");
    download.start();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 6 && download.isFinished(); }, 15000));
    EXPECT_EQ(results.back(), 0);
    EXPECT_EQ(readAll(Picture()), QByteArray("now here"));
}

TEST_F(UserPictureTest, PicturesUpTo16MiBAreTakenAndLargerOnesRefused)
{
    // The bounds a downloader starts with; waiting out its 30 s of silence
    // would take too long.
    EXPECT_EQ(CLibcurlEx::Limits().stallSeconds, 30);
    EXPECT_EQ(CLibcurlEx::Limits().connectTimeoutSeconds, 15);
    const qint64 limit = 16 * 1024 * 1024;
    service.SetPicture("/over.jpg", QByteArray(limit + 1, 'o'));
    service.SetPicture("/limit.jpg", QByteArray(limit, 'l'));
    ASSERT_TRUE(Run(service.Url("/over.jpg")));
    EXPECT_EQ(results.back(), -1);
    EXPECT_EQ(readAll(Picture()), QByteArray("old avatar"));
    ASSERT_TRUE(Run(service.Url("/limit.jpg")));
    EXPECT_EQ(results.back(), 0);
    EXPECT_EQ(QFileInfo(Picture()).size(), limit);
}

TEST_F(UserPictureTest, AStalledServerIsGivenUpAndDeletingStopsTheDownload)
{
    PictureService::Answer stall;
    stall.kind = PictureService::Answer::Stall;
    service.SetAnswer("/stall", stall);
    CLibcurlEx::Limits limits;
    limits.stallSeconds = 1;
    download.SetLimits(limits);
    ASSERT_TRUE(Run(service.Url("/stall")));
    EXPECT_EQ(results.back(), -1);

    auto* leaving = new CLibcurlEx;
    leaving->SetSkinFolder(skin.path());
    leaving->SetUrl(QString::fromLatin1(service.Url("/stall")));
    int reports = 0;
    QObject::connect(leaving, &CLibcurlEx::SignalUserPicDownloadFinished, &receiver, [&](int) { ++reports; });
    leaving->start();
    ASSERT_TRUE(waitUntil([&] { return service.Hits("/stall") == 2; }, 5000));
    QElapsedTimer clock;
    clock.start();
    delete leaving;
    EXPECT_LT(clock.elapsed(), 5000);
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(readAll(Picture()), QByteArray("old avatar"));
}

TEST_F(UserPictureTest, AMissingSkinFolderIsAFailure)
{
    service.SetPicture("/me.jpg", "picture");
    download.SetSkinFolder(skin.filePath("no-such-folder"));
    ASSERT_TRUE(Run(service.Url("/me.jpg")));
    EXPECT_EQ(results.back(), -1);
}

TEST_F(UserPictureTest, TheWindowSeamReportsTheResultAndDeletesSafely)
{
    service.SetPicture("/me.jpg", "seam picture");
    QUserPictureService seam;
    seam.Downloader().SetSkinFolder(skin.path());
    seam.SetFileName("UserDefined.jpg");
    seam.SetUrl(QString::fromLatin1(service.Url("/me.jpg")));
    std::vector<int> reported;
    seam.Start([&](int result) { reported.push_back(result); });
    ASSERT_TRUE(waitUntil([&] { return reported.size() == 1; }, 15000));
    EXPECT_EQ(reported[0], 0);
    EXPECT_EQ(readAll(Picture()), QByteArray("seam picture"));

    PictureService::Answer stall;
    stall.kind = PictureService::Answer::Stall;
    service.SetAnswer("/stall", stall);
    int late = 0;
    {
        QUserPictureService leaving;
        leaving.Downloader().SetSkinFolder(skin.path());
        leaving.SetUrl(QString::fromLatin1(service.Url("/stall")));
        leaving.Start([&](int) { ++late; });
        ASSERT_TRUE(waitUntil([&] { return service.Hits("/stall") == 1; }, 5000));
    }
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(late, 0);
}

namespace {

// The program's own services, installed as the program does, with the
// user's picture sent to a folder of a fresh home; put back afterwards.
class ProgramPicture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        ASSERT_TRUE(home.isValid());
        SkinFolder::SetWritableRoot(Folder());
        InstallProgramServices(&host);
    }
    void TearDown() override
    {
        MainFrameServices::Current() = saved;
        SkinFolder::SetWritableRoot(QString());
    }
    QString Folder() const { return home.filePath(".local/share/Ovantis/skin"); }

    PictureService service;
    QTemporaryDir home;
    const MainFrameServices saved = MainFrameServices::Current();
    QClientHost host;
};

} // namespace

// On a fresh home the user's data folder does not exist yet when the page
// sends the first picture as an address; it is made, and the picture kept
// where the user's label reads it back.
TEST_F(ProgramPicture, TheFirstPictureSentAsAnAddressIsKeptInAFolderNotMadeYet)
{
    ASSERT_FALSE(QFileInfo::exists(home.filePath(".local")));
    const QByteArray picture(20000, 'f');
    service.SetPicture("/me.jpg", picture);
    ASSERT_TRUE(MainFrameServices::Current().createPictureDownloader);
    const std::unique_ptr<IUserPictureDownloader> download =
        MainFrameServices::Current().createPictureDownloader();
    ASSERT_NE(download, nullptr);
    download->SetFileName("UserDefined.jpg");
    download->SetUrl(QString::fromLatin1(service.Url("/me.jpg")));
    std::vector<int> reported;
    download->Start([&](int result) { reported.push_back(result); });
    ASSERT_TRUE(waitUntil([&] { return !reported.empty(); }, 15000));
    EXPECT_EQ(reported, std::vector<int>{0});
    EXPECT_EQ(SkinFolder::Find("UserDefined.jpg").toStdString(),
              (Folder() + "/UserDefined.jpg").toStdString());
    EXPECT_EQ(readAll(SkinFolder::Find("UserDefined.jpg")), picture);
}
