#pragma once

#include "windows/MainFrameServices.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <string>

struct CProxyClient;

// Turns the pages' port requests into local TCP ports that reach a camera.
// A page asks again and again for a device's port; the answer stays 0 until
// the periodic check has seen the device's channel connected and the proxy
// client confirms the channel belongs to that device.
class CP2PClient : public QObject, public IPortClient
{
    Q_OBJECT
public:
    static constexpr int kCheckIntervalMs = 500;
    static constexpr int kStateIntervalMs = 120000;

    CP2PClient();
    ~CP2PClient() override;

    void Init(const char* serverHost, int serverPort, const char* passwordKey);
    void InitEx(const char* serverHost, int serverPort, const char* passwordKey, const char* clientName);
    void Init(const std::string& serverHost, int serverPort, const std::string& passwordKey) override;
    int OpenPort(const QString& deviceId, int targetPort) override;
    int QueryPort(const QString& deviceId, int targetPort, int& localPort) override;

    bool HasHandle() const { return proxyHandle != nullptr; }
    CProxyClient* Handle() const { return proxyHandle; }
    int PendingCount() const { return pendingPorts.size(); }
    int ReadyCount() const { return readyPorts.size(); }

public slots:
    void OnP2PPortCheckTimeout();
    void OnP2PPortStateTimeout();

private:
    void SetOptions();

    // Children, so that what runs can be seen from outside.
    QTimer checkTimer{this};
    QTimer stateTimer{this};
    CProxyClient* proxyHandle;
    QMap<QString, int> pendingPorts;
    QMap<QString, int> readyPorts;
    QMutex portLock;
};
