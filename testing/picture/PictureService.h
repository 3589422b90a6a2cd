#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// The cloud's picture store as the picture proxy meets it: plain HTTP/1.1 on
// 127.0.0.1 at a port the system picks, on the thread that makes it (tests
// keep the event loop running). Each path answers as scripted; an unknown
// path gets 404.
class PictureService : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        enum Kind
        {
            Whole,    // status, Content-Length, body, then close
            Chunked,  // status 200, chunked body
            Redirect, // 302 to `location`
            Endless,  // status 200, no length, body bytes until the client goes
            Stall,    // nothing at all
            Partial   // status 200, Content-Length of the body, only its first half, then close
        };
        Kind kind = Whole;
        int status = 200;
        QByteArray body;
        QByteArray location;
    };

    explicit PictureService(QObject* parent = nullptr);
    ~PictureService() override;

    bool Start();
    quint16 Port() const { return server.serverPort(); }
    QByteArray Url(const QByteArray& path) const;

    void SetAnswer(const QByteArray& path, const Answer& answer);
    void SetPicture(const QByteArray& path, const QByteArray& body);

    int Hits(const QByteArray& path) const { return hits.value(path); }
    // Client connections currently open.
    int OpenConnections() const { return open; }

private:
    void Serve(QTcpSocket* socket, const QByteArray& head);
    void Pump(QTcpSocket* socket);

    QTcpServer server;
    QHash<QByteArray, Answer> answers;
    QHash<QByteArray, int> hits;
    int open = 0;
};
