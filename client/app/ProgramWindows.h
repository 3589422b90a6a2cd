#pragma once

#include "app/ClientHost.h"

class QLoginDialog;
class QMainFrame;
class SingleApplication;

// The host drives its windows through ILoginWindow and IMainWindow; these
// adapters give it the program's real windows. They own their window.
class LoginWindowAdapter : public ILoginWindow
{
public:
    LoginWindowAdapter(QLocalData* settings, QRuntimeData* runtime);
    ~LoginWindowAdapter() override;

    void LoadUrl(const QString& url) override;
    void RunJavaScript(const QString& script, bool mainFrameOnly) override;
    bool PageLoaded() const override;
    bool PageLoadOk() const override;
    int Exec() override;
    QWidget* Window() override;
    QLoginDialog* Dialog() const { return dialog; }

private:
    QLoginDialog* dialog;
};

class MainWindowAdapter : public IMainWindow
{
public:
    MainWindowAdapter(QLocalData* settings, QRuntimeData* runtime);
    ~MainWindowAdapter() override;

    void LoadUrl(const QString& url) override;
    QWidget* Widget() override;
    QMainFrame* Frame() const { return frame; }

private:
    QMainFrame* frame;
};

// The host's window factories for this program; the application's window
// comes to the front when another copy knocks.
QClientHost::Windows ProgramWindows(SingleApplication* app);

// Fills in the services the windows and the host drive (push, port client,
// picture proxy, user-picture download) from what this build has. The one
// place where those services are plugged into the program.
void InstallProgramServices(QClientHost* host);
