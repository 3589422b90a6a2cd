#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>

class QLocalData;
class QObject;
class QWidget;

// The port client as the main page drives it ("InitP2P", "PortN", "AddPort").
class IPortClient
{
public:
    virtual ~IPortClient() = default;
    virtual void Init(const std::string& serverHost, int serverPort, const std::string& passwordKey) = 0;
    // 0 ready, 1 pending or started, -1 refused.
    virtual int OpenPort(const QString& deviceId, int targetPort) = 0;
    // Writes the device's local port only once its mapping is ready.
    virtual int QueryPort(const QString& deviceId, int targetPort, int& localPort) = 0;
};

// The push connection as the main window drives it. The client reports what
// the server sends through the two handlers, on the GUI thread.
class IPushClient
{
public:
    virtual ~IPushClient() = default;
    virtual void SetHandlers(std::function<void(const std::string& body)> onPushMsg,
                             std::function<void(const std::string& clientId)> onClientId) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// One download of the user's picture into the skin folder. `finished` gets 0
// or -1 on the GUI thread. Deleting it abandons a transfer in progress safely
// (no report follows).
class IUserPictureDownloader
{
public:
    virtual ~IUserPictureDownloader() = default;
    virtual void SetFileName(const QString& fileName) = 0;
    virtual void SetUrl(const QString& url) = 0;
    virtual void Start(std::function<void(int result)> finished) = 0;
};

// What the main window takes from the rest of the program. main fills in the
// real services once at start; each one left empty leaves its commands
// without effect (the port answers stay "0", no pushes, the default picture).
// Tests replace the dialogs, the end of the pass and the error box.
struct MainFrameServices
{
    std::function<std::unique_ptr<IPortClient>()> createPortClient;
    std::function<std::unique_ptr<IPushClient>(QLocalData* settings, const QString& address)>
        createPushClient;
    std::function<std::unique_ptr<IUserPictureDownloader>()> createPictureDownloader;

    // The modal folder and save-file choosers; "" when the user cancels.
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder)> chooseFolder;
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder,
                          const QString& filter)>
        chooseSaveFile;

    // Ends the current login pass: the main window has closed for good.
    std::function<void()> endPass;
    // The network-error box, shown when the main page does not load.
    std::function<void()> showNetworkError;
    // Runs `callback` once, `ms` from now on the GUI thread, unless `context`
    // is gone by then. Tests replace it to move time on by hand.
    std::function<void(int ms, QObject* context, std::function<void()> callback)> runLater;

    // The process-wide set, filled with the defaults on first use.
    static MainFrameServices& Current();
};
