#include "app/ProgramWindows.h"
#include "app/SingleApplication.h"
#include "windows/LoginDialog.h"
#include "windows/MainFrame.h"

LoginWindowAdapter::LoginWindowAdapter(QLocalData* settings, QRuntimeData* runtime)
    : dialog(new QLoginDialog(settings, runtime))
{
}

LoginWindowAdapter::~LoginWindowAdapter()
{
    delete dialog;
}

void LoginWindowAdapter::LoadUrl(const QString& url)
{
    dialog->LoadUrl(url);
}

void LoginWindowAdapter::RunJavaScript(const QString& script, bool mainFrameOnly)
{
    dialog->RunJavaScript(script, mainFrameOnly);
}

bool LoginWindowAdapter::PageLoaded() const
{
    return dialog->PageLoaded();
}

bool LoginWindowAdapter::PageLoadOk() const
{
    return dialog->PageLoadOk();
}

int LoginWindowAdapter::Exec()
{
    return dialog->ExecOrResult();
}

QWidget* LoginWindowAdapter::Window()
{
    return dialog;
}

MainWindowAdapter::MainWindowAdapter(QLocalData* settings, QRuntimeData* runtime)
    : frame(new QMainFrame(settings, runtime))
{
}

MainWindowAdapter::~MainWindowAdapter()
{
    delete frame;
}

void MainWindowAdapter::LoadUrl(const QString& url)
{
    frame->LoadUrl(url);
}

QWidget* MainWindowAdapter::Widget()
{
    return frame;
}

QClientHost::Windows ProgramWindows(SingleApplication* app)
{
    QClientHost::Windows windows;
    windows.createLogin = [](QLocalData* settings, QRuntimeData* runtime) -> ILoginWindow* {
        return new LoginWindowAdapter(settings, runtime);
    };
    windows.createMain = [](QLocalData* settings, QRuntimeData* runtime) -> IMainWindow* {
        return new MainWindowAdapter(settings, runtime);
    };
    windows.setActivationWindow = [app](QWidget* window) {
        if (app != nullptr)
            app->setActivationWindow(window);
    };
    return windows;
}
