// Where the program's services meet its windows. Each service that this
// build has is created here through the seams the windows and the host
// offer (MainFrameServices, QClientHost::SetPictureProxy); a service left
// out leaves its page commands without effect. The port client comes in the
// same way, through MainFrameServices::createPortClient.

#include "app/ProgramWindows.h"
#include "services/CryptoServer.h"
#include "services/P2PClient.h"
#include "services/PushClientService.h"
#include "services/UserPictureService.h"
#include "windows/MainFrameServices.h"
#include "windows/SkinFolder.h"

#include <QDir>

#include <memory>

void InstallProgramServices(QClientHost* host)
{
    // The host starts and stops the picture proxy with each login pass; it
    // goes with the host.
    host->SetPictureProxy(new CryptoServer(host));

    MainFrameServices& services = MainFrameServices::Current();
    services.createPushClient = [](QLocalData* settings,
                                   const QString& address) -> std::unique_ptr<IPushClient> {
        return std::make_unique<QPushClientService>(settings, address);
    };
    services.createPortClient = []() -> std::unique_ptr<IPortClient> {
        return std::make_unique<CP2PClient>();
    };
    services.createPictureDownloader = []() -> std::unique_ptr<IUserPictureDownloader> {
        auto service = std::make_unique<QUserPictureService>();
        // Where the user's label reads the picture back (SkinFolder::Find);
        // in the user's data folder it does not exist before the first one.
        const QString folder = SkinFolder::WritableRoot();
        QDir().mkpath(folder);
        service->Downloader().SetSkinFolder(folder);
        return service;
    };
}
