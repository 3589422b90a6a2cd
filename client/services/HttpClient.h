#pragma once

#include "services/HttpParser.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <map>
#include <string>

class QLocalData;
class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;

// The push client: registers once over HTTP for a client id, then keeps one
// long TCP connection to the push server on which it logs in, sends
// heartbeats and receives pushes. Requests carry a CSeq header and signed
// JSON bodies; the server's answers are matched by CSeq, and its own POSTs
// (the pushes) are answered with a fixed 200 and handed on as SgnPushMsg.
//
// Use: construct with the settings store and the page's address text
// ({"host": text, "port": integer}), connect the two signals, Start. Stop
// ends it for good; delete it with deleteLater, since a signal of this client
// may be what asked for the stop. Everything runs on the owner's thread.
class CHttpClient : public QObject
{
    Q_OBJECT

public:
    enum RequestKind
    {
        PushRequestLogin = 100,
        PushRequestHeartbeat = 101
    };

    // The product's periods; tests shorten them before Start.
    struct Timings
    {
        int connectMs = 6000;
        int heartbeatMs = 40000;
        int registerTimeoutMs = 5000;
    };

    // Most a connection may hold of messages not yet whole; the framing
    // itself refuses longer heads and bodies.
    static constexpr int kMaxReceiveBuffer = kMaxHttpHeadLength + kMaxHttpContentLength;

    CHttpClient(QLocalData* settings, QString addressJson, QObject* parent = nullptr);
    ~CHttpClient() override;

    // Takes {"host": text, "port": integer} once; anything else changes nothing.
    void SetAddress(QString json);
    void LoadUniqueId();
    void LoadPushDomain();
    void LoadPushPort();
    // The first call starts the two timers; nothing is sent before the first tick.
    void Start();
    // Ends all work for good: a later Start does nothing.
    void Stop();

    // Registration: true when the client id is known (at once, from the
    // settings, or from an earlier answer); otherwise starts the request,
    // which completes later, and answers false.
    bool Register();
    bool ConnectServer();
    bool Login();
    void Heartbeat();

    void SetTimings(const Timings& timings);

    bool IsRegistered() const { return registered; }
    bool IsConnected() const { return connected; }
    bool IsLoggedIn() const { return loggedIn; }
    const std::string& ClientId() const { return clientId; }
    QString Host() const { return host; }
    int Port() const { return port; }
    int PendingRequestCount();

signals:
    void SgnPushMsg(std::string body);
    void SgnSendClientID(std::string clientId);

public slots:
    void ClientConnected();
    void Clientdisconnected();
    void ClientBytesWritten(qint64 bytes);
    void ClientReadyRead();
    void OnHeartBeatTime();
    void OnConnectedTime();

private:
    QByteArray RequestHead(const char* path, int cseqValue, qsizetype bodyLength) const;
    // One whole message from the connection; false when this client or its
    // connection went away while it was handled.
    bool HandleMessage(const QByteArray& message);
    void OnRegisterReply(QNetworkReply* reply);
    void EndRegistration();
    void RegistrationDone();
    void ConnectAndLogin();
    // Takes the next CSeq and records the request under it.
    int RecordRequest(int kind);
    void WriteToSocket(const QByteArray& bytes);
    void ReadSetting(const char* path, QString& out);

    bool addressSet = false;
    QString macAddress;
    std::string clientId;
    bool started = false;
    bool registered = false;
    bool loggedIn = false;
    // Children, so that what runs can be seen from outside.
    QTimer heartbeatTimer{this};
    QTimer connectTimer{this};
    QTcpSocket* socket = nullptr;
    bool connected = false;
    CHttpParser parser;
    int cseq = 1;
    QMutex requestLock;
    std::map<int, int> pendingRequests;
    QLocalData* settings = nullptr;
    QMutex socketLock;
    QString host;
    int port = 8282;
    QString customId;

    // Bytes of the connection not yet framed into whole messages.
    QByteArray receiveBuffer;
    // The registration in flight, if any.
    QPointer<QNetworkAccessManager> registerManager;
    QTimer registerTimer{this};
    Timings timings;
};
