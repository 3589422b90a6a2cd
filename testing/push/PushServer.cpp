#include "push/PushServer.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>

namespace {

const char kNonce[] = "5b1f0c7a9e2d4836a0c4e7f19b3d6a28";
const char kAppSecret[] = "7c1e94a0b35fd268";
const char kRegisterAppId[] = "qmzrtkwpbvhxnjcaldefsoyu";

// The value of a header line, or an empty text; names compared without case.
QByteArray header(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray text(const QJsonObject& object, const char* group, const char* name)
{
    return object.value(QLatin1String(group)).toObject().value(QLatin1String(name)).toString().toUtf8();
}

} // namespace

PushServer::PushServer(QObject* parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++connections;
            open << socket;
            socket->setProperty("buffer", QByteArray());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnData(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                open.removeAll(socket);
                if (newest == socket)
                    newest = nullptr;
                socket->deleteLater();
            });
        }
    });
}

PushServer::~PushServer()
{
    // The connections go with the listening socket, after the lists their
    // handlers touch; they must not call back into them then.
    for (QTcpSocket* socket : server.findChildren<QTcpSocket*>())
        disconnect(socket, nullptr, this, nullptr);
    server.close();
}

bool PushServer::Start()
{
    return server.listen(QHostAddress::LocalHost, 0);
}

QString PushServer::AddressJson() const
{
    return QStringLiteral("{\"host\":\"127.0.0.1\",\"port\":%1}").arg(server.serverPort());
}

QByteArray PushServer::Md5Hex(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

void PushServer::OnData(QTcpSocket* socket)
{
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
        Request request;
        request.head = buffer.left(headEnd + 4);
        const int length = header(request.head, "Content-Length").toInt();
        if (buffer.size() < headEnd + 4 + length)
            break;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        Serve(socket, request);
    }
    socket->setProperty("buffer", buffer);
}

void PushServer::CheckRegistration(Request& request)
{
    const QJsonObject& body = request.json;
    const QByteArray sign =
        "IMEI:" + text(body, "params", "IMEI") + ",custom:" + text(body, "params", "custom") +
        ",mac:" + text(body, "params", "mac") + ",platform:" + text(body, "params", "platform") +
        ",time:" + text(body, "system", "time") + ",nonce:" + kNonce + ",appSecret:" + kAppSecret;
    request.signValid = text(body, "system", "sign") == Md5Hex(sign) &&
                        text(body, "system", "nonce") == kNonce &&
                        text(body, "system", "appId") == kRegisterAppId && body.value("id").toInt() == 4;
}

void PushServer::CheckLogin(Request& request)
{
    const QJsonObject& body = request.json;
    const QByteArray sign =
        "IMEI:" + text(body, "params", "IMEI") + ",custom:" + text(body, "params", "custom") +
        ",hardware:" + text(body, "params", "hardware") + ",mac:" + text(body, "params", "mac") +
        ",platform:" + text(body, "params", "platform") + ",software:" + text(body, "params", "software") +
        ",system:" + text(body, "params", "system") + ",version:" + text(body, "params", "version") +
        ",time:" + text(body, "system", "time") + ",nonce:" + kNonce + ",appSecret:" + kAppSecret;
    request.signValid = text(body, "system", "sign") == Md5Hex(sign) &&
                        text(body, "system", "appId") == clientId.toUtf8() && body.value("id").toInt() == 4;
}

void PushServer::Serve(QTcpSocket* socket, Request request)
{
    const QList<QByteArray> words = request.head.left(request.head.indexOf("\r\n")).split(' ');
    request.path = words.value(1);
    request.cseq = header(request.head, "CSeq").isEmpty() ? -1 : header(request.head, "CSeq").toInt();
    request.json = QJsonDocument::fromJson(request.body).object();
    const QByteArray sequence = "CSeq: " + QByteArray::number(request.cseq) + "\r\n";

    if (words.value(0).startsWith("HTTP/")) {
        acks << request.head + request.body;
        return;
    }
    if (request.path == "/openapi/general.push.register") {
        CheckRegistration(request);
        registrations << request;
        if (stallRegistration)
            return;
        const QByteArray answer = !registerAnswer.isNull() ? registerAnswer
                                  : request.signValid
                                      ? "{\"code\":0,\"data\":{\"clientID\":\"" + clientId.toUtf8() + "\"}}"
                                      : QByteArray("{\"code\":401}");
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
        socket->disconnectFromHost();
        return;
    }
    if (request.path == "/openapi/general.push.login") {
        CheckLogin(request);
        logins << request;
        newest = socket;
        if (stallLogin)
            return;
        const QByteArray answer = request.signValid ? loginAnswer : QByteArray("{\"code\":1}");
        socket->write("HTTP/1.1 " + loginStatus + "\r\n" + sequence +
                      "Content-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
        return;
    }
    if (request.path == "/openapi/general.push.hb") {
        heartbeats << request;
        socket->write("HTTP/1.1 200 OK\r\n" + sequence + "Content-Length: 0\r\n\r\n");
        return;
    }
    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

bool PushServer::SendPush(const QByteArray& body, int cseq)
{
    return SendRaw("POST /push HTTP/1.1\r\nCSeq: " + QByteArray::number(cseq) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

bool PushServer::SendRaw(const QByteArray& bytes)
{
    if (newest == nullptr)
        return false;
    newest->write(bytes);
    newest->flush();
    return true;
}

void PushServer::Drop()
{
    const QList<QTcpSocket*> sockets = open;
    for (QTcpSocket* socket : sockets)
        socket->abort();
}
