// Where the program's services meet its windows. Each service that this
// build has is created here through the seams the windows and the host
// offer (MainFrameServices, QClientHost::SetPictureProxy); a service left
// out leaves its page commands without effect.

#include "app/ProgramWindows.h"
#include "windows/MainFrameServices.h"

void InstallProgramServices(QClientHost* host)
{
    Q_UNUSED(host);
    MainFrameServices& services = MainFrameServices::Current();
    Q_UNUSED(services);
}
