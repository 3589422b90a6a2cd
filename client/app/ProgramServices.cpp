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
        return std::make_unique<QUserPictureService>();
    };
}
