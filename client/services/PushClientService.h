#pragma once

#include "windows/MainFrameServices.h"

#include <QString>

#include <functional>
#include <string>

class CHttpClient;
class QLocalData;

// The push client behind the main window's push seam: the window starts and
// stops it and takes pushes and the client id through its two handlers.
class QPushClientService : public IPushClient
{
public:
    QPushClientService(QLocalData* settings, const QString& address);
    // The client goes with the next turn of the event loop, so a handler
    // that ends the push service does not pull the client from under itself.
    ~QPushClientService() override;

    void SetHandlers(std::function<void(const std::string& body)> onPushMsg,
                     std::function<void(const std::string& clientId)> onClientId) override;
    void Start() override;
    void Stop() override;

    CHttpClient* Client() const { return client; }

private:
    CHttpClient* client;
    std::function<void(const std::string&)> pushHandler;
    std::function<void(const std::string&)> idHandler;
};
