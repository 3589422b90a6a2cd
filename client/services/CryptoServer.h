#pragma once

#include "app/ClientHost.h"

#include <QHash>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

// One picture request: the connection that asked (gone when it closed), the
// upstream address and the picture key as the request gave it.
struct CryptoSession
{
    QPointer<QTcpSocket> socket;
    QString url;
    QString key;
    qint64 received = 0;
    bool answered = false;
};

// The local picture proxy: a small HTTP/1.1 server on 127.0.0.1 at a port the
// system picks. A page asks for "/?key=<picture key>&url=<percent-encoded
// address>"; the proxy fetches the address (http or https only), decrypts a
// "KVAV" frame's picture with the key and answers it as image/jpeg, or
// answers 404 (refused request, no frame) or 500 (the fetch failed or grew
// too large). Every request gets exactly one answer, after which the
// connection is closed. Runs on the thread that owns it, inside its event loop.
class CryptoServer : public QObject, public IPictureProxy
{
    Q_OBJECT

public:
    // Bounds on what one request, and all of them together, may hold.
    struct Limits
    {
        int maxRequestText = 16 * 1024;
        // Larger pictures cannot be parsed anyway.
        qint64 maxBody = 8 * 1024 * 1024;
        qint64 maxBodiesInAll = 64 * 1024 * 1024;
        int maxConnections = 256;
        int maxSessions = 64;
        int transferTimeoutMs = 30000;
        int maxRedirects = 5;
    };

    explicit CryptoServer(QObject* parent = nullptr);
    ~CryptoServer() override;

    // Listens on 127.0.0.1 at a free port (printing "Port: %d"); true while listening.
    bool Start() override;
    // Stops listening; accepted connections are still served.
    void Close() override;
    // The listening port, 0 when not listening.
    int ServerPort() const override;

    void SetLimits(const Limits& limits) { this->limits = limits; }
    // Upstream fetches in flight.
    int SessionCount() const { return static_cast<int>(requests.size()); }

    static QMap<QString, QString> ParseRequest(const QString& text);

private slots:
    void onServerNewConnection();
    void onServerClientReadyRead();
    void onServerClientDisconnected();
    void onClientFinished();
    void onClientError(QNetworkReply::NetworkError code);
    void onClientDownloadProgress(qint64 received, qint64 total);

private:
    void HandleRequest(QTcpSocket* socket, const QString& text);
    // Answers a request that starts no fetch.
    void Refuse(QTcpSocket* socket, const QByteArray& answer);
    void Answer(CryptoSession& session, const QByteArray& bytes);
    void AnswerPicture(CryptoSession& session, const QByteArray& body);
    // Ends a fetch that went over a bound.
    void Overflow(QNetworkReply* reply);
    void CloseWhenIdle(QTcpSocket* socket);
    // Answers and forgets a fetch that has ended.
    void Finish(QNetworkReply* reply);

    QTcpServer* server;
    QNetworkAccessManager* manager;
    QMap<QTcpSocket*, QString> pending;
    // Keyed by the fetch, so two requests for one address, and a redirected
    // fetch, each keep their own session.
    QHash<QNetworkReply*, CryptoSession> requests;
    int connections = 0;
    Limits limits;
};
