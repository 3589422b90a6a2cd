#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// The service's push server as the push client meets it, on 127.0.0.1 at a
// port the system picks, on the thread that makes it. One port serves both
// the registration (an HTTP POST answered with a client id, then closed) and
// the long connection (login, heartbeat, and pushes the test sends). Every
// request is checked the way the service checks it: the body's signature is
// recomputed from its own fields, and the login must name the client id
// handed out.
class PushServer : public QObject
{
    Q_OBJECT

public:
    // One request as the server received it.
    struct Request
    {
        QByteArray head;
        QByteArray body;
        QByteArray path;
        int cseq = -1;
        bool signValid = false;
        QJsonObject json;
    };

    explicit PushServer(QObject* parent = nullptr);
    ~PushServer() override;

    bool Start();
    quint16 Port() const { return server.serverPort(); }
    // The address text a page hands the client.
    QString AddressJson() const;

    // What the registration answers; by default code 0 with ClientId().
    QByteArray registerAnswer;
    QString clientId = QStringLiteral("client-7f3a");
    // Registration and login requests are left unanswered.
    bool stallRegistration = false;
    bool stallLogin = false;
    // Answer to a valid login; an invalid one always gets {"code":1}.
    QByteArray loginAnswer = "{\"code\":0}";
    QByteArray loginStatus = "200 OK";

    // A push on the newest long connection, with this CSeq; false when there is none.
    bool SendPush(const QByteArray& body, int cseq);
    // Raw bytes on the newest long connection.
    bool SendRaw(const QByteArray& bytes);
    // Closes every long connection.
    void Drop();

    QList<Request> registrations;
    QList<Request> logins;
    QList<Request> heartbeats;
    // The client's answers to pushes, each as received.
    QList<QByteArray> acks;
    int connections = 0;
    int OpenConnections() const { return static_cast<int>(open.size()); }

    static QByteArray Md5Hex(const QByteArray& text);

private:
    void OnData(QTcpSocket* socket);
    void Serve(QTcpSocket* socket, Request request);
    void CheckRegistration(Request& request);
    void CheckLogin(Request& request);

    QTcpServer server;
    QList<QTcpSocket*> open;
    QTcpSocket* newest = nullptr;
};
