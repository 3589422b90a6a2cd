#include "services/PushClientService.h"

#include "services/HttpClient.h"

QPushClientService::QPushClientService(QLocalData* settings, const QString& address)
    : client(new CHttpClient(settings, address))
{
    QObject::connect(client, &CHttpClient::SgnPushMsg, client, [this](std::string body) {
        if (pushHandler)
            pushHandler(body);
    });
    QObject::connect(client, &CHttpClient::SgnSendClientID, client, [this](std::string id) {
        if (idHandler)
            idHandler(id);
    });
}

QPushClientService::~QPushClientService()
{
    client->Stop();
    QObject::disconnect(client, nullptr, nullptr, nullptr);
    client->deleteLater();
}

void QPushClientService::SetHandlers(std::function<void(const std::string& body)> onPushMsg,
                                     std::function<void(const std::string& clientId)> onClientId)
{
    pushHandler = std::move(onPushMsg);
    idHandler = std::move(onClientId);
}

void QPushClientService::Start()
{
    client->Start();
}

void QPushClientService::Stop()
{
    client->Stop();
}
