#include "picture/PictureService.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Error";
    }
}

const qint64 kEndlessPiece = 64 * 1024;

} // namespace

PictureService::PictureService(QObject* parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++open;
            socket->setProperty("head", QByteArray());
            // A connection whose peer leaves while an answer is still being
            // written ends in a write error, not always with disconnected():
            // the state is what says it has gone.
            connect(socket, &QTcpSocket::stateChanged, this,
                    [this, socket](QAbstractSocket::SocketState state) {
                        if (state != QAbstractSocket::UnconnectedState || socket->property("gone").toBool())
                            return;
                        socket->setProperty("gone", true);
                        --open;
                        socket->deleteLater();
                    });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                QByteArray head = socket->property("head").toByteArray() + socket->readAll();
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0) {
                    socket->setProperty("head", head);
                    return;
                }
                socket->setProperty("head", QByteArray());
                Serve(socket, head.left(end));
            });
        }
    });
}

PictureService::~PictureService()
{
    // The connections go with the listening socket, after the members their
    // handlers touch; they must not call back into them then.
    for (QTcpSocket* socket : server.findChildren<QTcpSocket*>())
        disconnect(socket, nullptr, this, nullptr);
    server.close();
}

bool PictureService::Start()
{
    return server.listen(QHostAddress::LocalHost, 0);
}

QByteArray PictureService::Url(const QByteArray& path) const
{
    return "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + path;
}

void PictureService::SetAnswer(const QByteArray& path, const Answer& answer)
{
    answers.insert(path, answer);
}

void PictureService::SetPicture(const QByteArray& path, const QByteArray& body)
{
    Answer answer;
    answer.body = body;
    answers.insert(path, answer);
}

void PictureService::Serve(QTcpSocket* socket, const QByteArray& head)
{
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray path = words.size() >= 2 ? words[1] : QByteArray();
    hits[path] += 1;
    auto found = answers.constFind(path);
    Answer answer;
    if (found == answers.constEnd())
        answer.status = 404;
    else
        answer = found.value();

    const QByteArray status =
        "HTTP/1.1 " + QByteArray::number(answer.status) + " " + reason(answer.status) + "\r\n";
    switch (answer.kind) {
    case Answer::Whole:
        socket->write(status + "Content-Length: " + QByteArray::number(answer.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + answer.body);
        socket->disconnectFromHost();
        break;
    case Answer::Chunked:
        socket->write(status + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        for (qsizetype at = 0; at < answer.body.size(); at += 1000) {
            const QByteArray piece = answer.body.mid(at, 1000);
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        break;
    case Answer::Redirect:
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + answer.location +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        break;
    case Answer::Endless:
        socket->write(status + "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        {
            // Paced, not driven by bytesWritten: a reader on this machine keeps
            // up with an unpaced local writer and never returns to its event
            // loop, so it would not hear its own abort.
            auto* pace = new QTimer(socket);
            connect(pace, &QTimer::timeout, this, [this, socket] { Pump(socket); });
            pace->start(1);
        }
        Pump(socket);
        break;
    case Answer::Stall:
        break;
    case Answer::Partial:
        socket->write(status + "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n" +
                      answer.body.left(answer.body.size() / 2));
        socket->disconnectFromHost();
        break;
    }
}

void PictureService::Pump(QTcpSocket* socket)
{
    // Keeps a little in flight, so an endless body costs the service nothing.
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * kEndlessPiece)
        socket->write(QByteArray(kEndlessPiece, 'K'));
}
