#include "app/InstanceGuard.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>

InstanceGuard::InstanceGuard(QString name, QObject* parent) : QObject(parent), serverName(std::move(name)) {}

InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::OtherAnswers()
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    return socket.waitForConnected(kConnectWaitMs);
}

bool InstanceGuard::Probe()
{
    running = false;
    if (OtherAnswers()) {
        // The connection alone is the knock; nothing is sent.
        std::fprintf(stderr, "%s already running.\n", serverName.toLocal8Bit().constData());
        running = true;
        return true;
    }
    Listen();
    return false;
}

void InstanceGuard::Listen()
{
    if (server == nullptr) {
        server = new QLocalServer(this);
        // The socket lies in the shared temporary folder: only this user may knock.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server, &QLocalServer::newConnection, this, &InstanceGuard::_newLocalConnection);
    }
    if (server->listen(serverName))
        return;
    if (server->serverError() == QAbstractSocket::AddressInUseError) {
        // Left behind by a copy that died: nobody answered on it.
        QLocalServer::removeServer(serverName);
        server->listen(serverName);
    }
}

bool InstanceGuard::IsListening() const
{
    return server != nullptr && server->isListening();
}

void InstanceGuard::TakeOverWhenFree(int intervalMs)
{
    if (IsListening())
        return;
    if (takeOverTimer == nullptr) {
        takeOverTimer = new QTimer(this);
        connect(takeOverTimer, &QTimer::timeout, this, &InstanceGuard::OnTakeOverTick);
    }
    takeOverTimer->start(intervalMs);
}

void InstanceGuard::OnTakeOverTick()
{
    if (OtherAnswers())
        return;
    Listen();
    if (IsListening()) {
        takeOverTimer->stop();
        running = false;
    }
}

void InstanceGuard::_newLocalConnection()
{
    if (server == nullptr)
        return;
    QLocalSocket* connection = server->nextPendingConnection();
    if (connection == nullptr)
        return;
    connection->waitForReadyRead(kKnockReadWaitMs);
    delete connection;
    if (activateHandler)
        activateHandler();
}
