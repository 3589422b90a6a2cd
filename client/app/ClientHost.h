#pragma once

#include "app/RuntimeData.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <functional>

class QLocalData;
class QSharedMemory;
class QWidget;

// The local picture proxy as the host drives it: listen on 127.0.0.1 at a
// port the system picks, stop listening, tell the port.
class IPictureProxy
{
public:
    virtual ~IPictureProxy() = default;
    virtual bool Start() = 0;
    virtual void Close() = 0;
    virtual int ServerPort() const = 0;
};

// The login window as the host drives it through one login pass.
class ILoginWindow
{
public:
    virtual ~ILoginWindow() = default;
    virtual void LoadUrl(const QString& url) = 0;
    virtual void RunJavaScript(const QString& script, bool mainFrameOnly) = 0;
    // Set once its page load has ended; cleared when that load failed.
    virtual bool PageLoaded() const = 0;
    virtual bool PageLoadOk() const = 0;
    // Runs modally (showing the window first); 1 when the user logged in.
    virtual int Exec() = 0;
    virtual QWidget* Window() = 0;
};

// The main window as the host drives it. Its widget must carry the signals
// SgnLoadComplete(int) and SgnLoadError(int,QString,QString).
class IMainWindow
{
public:
    virtual ~IMainWindow() = default;
    virtual void LoadUrl(const QString& url) = 0;
    virtual QWidget* Widget() = 0;
};

// The single application host. It keeps the runtime store, owns the settings
// store, and runs one login pass at a time: picture proxy, login window, main
// window. The windows and the proxy come from later parts of the program and
// are handed in as factories.
class QClientHost : public QRuntimeData
{
    Q_OBJECT

public:
    struct Windows
    {
        std::function<ILoginWindow*(QLocalData*, QRuntimeData*)> createLogin;
        std::function<IMainWindow*(QLocalData*, QRuntimeData*)> createMain;
        // The application object's setActivationWindow.
        std::function<void(QWidget*)> setActivationWindow;
    };

    // How long a pass waits; the defaults are the product's.
    struct Timings
    {
        int loginLoadMs = 10000;
        int loginLoadFirstInstallMs = 20000;
        int loginSettleMs = 1000;
        int loginSettleFirstInstallMs = 6000;
        int firstInstallShowDelayMs = 1000;
    };

    explicit QClientHost(QObject* parent = nullptr);
    ~QClientHost() override;

    // The one host of the process, made on first use (after the application
    // object) and ended by DestroyInstance before that object goes.
    static QClientHost* Instance();
    static void DestroyInstance();

    // Reads the settings file of the program's folder (or of the user's
    // configuration folder when the program's folder is read-only).
    void Init();
    void Init(const QString& appDir, const QString& userConfigDir);

    bool Run(QObject* app = nullptr);
    bool ShowLogin(QObject* app = nullptr);
    void Stop();

    QString Get(QString key) override;
    void Set(QString key, QString value) override;

    int GetCryptServerPort();
    void ShowNetworkError();
    // The box naming a setting that is missing or wrong; also logged.
    void ShowSettingsError(const QString& text);
    // Whether a pass ended at the settings-error box: the program then ends
    // with a status that says it could not start.
    bool SettingsFailed() const { return settingsFailed; }
    bool IsAnotherInstanceRunning();
    bool SaveLocalData();

    // "https://" + url/Domain + "/brimvat.or/pcclient-res/" + page. A result
    // that is neither http nor file becomes a file of the program's folder.
    // "" when url/Domain is no host name (ServiceDomain): no address is made
    // that would send the browser to some other host.
    QString PageUrl(const QString& page);
    static QString PageUrlOf(QLocalData* settings, const QString& page);

    QLocalData* LocalData() const { return localData; }
    IMainWindow* MainWindow() const { return mainWindow; }

    void SetWindows(Windows windows);
    void SetPictureProxy(IPictureProxy* proxy);
    void SetTimings(const Timings& timings);
    // Replaces the modal network-error box (tests count calls instead).
    void SetNetworkErrorHandler(std::function<void()> handler);
    // Replaces the modal settings-error box (tests read the text instead).
    void SetSettingsErrorHandler(std::function<void(const QString&)> handler);

public slots:
    void OnLoadComplete(int status);
    void OnLoadError(int code, QString failedUrl, QString errorText);

private:
    void Wait(int milliseconds);
    bool FirstInstall();

    IMainWindow* mainWindow = nullptr;
    QSharedMemory* sharedMemory = nullptr;
    QLocalData* localData = nullptr;
    QMap<QString, QString> runtime;
    IPictureProxy* pictureProxy = nullptr;

    Windows windows;
    Timings timings;
    std::function<void()> networkErrorHandler;
    std::function<void(const QString&)> settingsErrorHandler;
    // The file read at start, and whether it was there: without one the box
    // names the file the user is to make (where saves go) instead.
    QString settingsFile;
    QString ownSettingsFile;
    bool settingsFileFound = false;
    bool settingsFailed = false;
};
