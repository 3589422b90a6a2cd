#include "services/CryptoServer.h"

#include "services/StreamDecrypt.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>

namespace {

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n";
const char kInternalError[] =
    "HTTP/1.1 500 Internal Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n\r\n";

void trace(const char* format, const QString& text)
{
    std::printf(format, text.toUtf8().constData());
    std::fflush(stdout);
}

// One character per byte, up to the first NUL byte.
QString latin1UpToNul(const QByteArray& bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

bool isWebScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

CryptoServer::CryptoServer(QObject* parent)
    : QObject(parent), server(new QTcpServer(this)), manager(new QNetworkAccessManager(this))
{
}

CryptoServer::~CryptoServer()
{
    server->close();
    // Fetches still running end here without calling back into a half-gone proxy.
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        disconnect(it.key(), nullptr, this, nullptr);
        it.key()->abort();
        it.key()->deleteLater();
    }
    requests.clear();
}

bool CryptoServer::Start()
{
    connect(server, &QTcpServer::newConnection, this, &CryptoServer::onServerNewConnection,
            Qt::UniqueConnection);
    if (server->isListening())
        return true;
    if (!server->listen(QHostAddress::LocalHost, 0))
        return false;
    std::printf("Port: %d\n", server->serverPort());
    std::fflush(stdout);
    return true;
}

void CryptoServer::Close()
{
    server->close();
}

int CryptoServer::ServerPort() const
{
    return server->isListening() ? server->serverPort() : 0;
}

void CryptoServer::onServerNewConnection()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        ++connections;
        connect(socket, &QTcpSocket::readyRead, this, &CryptoServer::onServerClientReadyRead,
                Qt::UniqueConnection);
        connect(socket, &QTcpSocket::disconnected, this, &CryptoServer::onServerClientDisconnected,
                Qt::UniqueConnection);
        if (connections > limits.maxConnections)
            socket->abort();
    }
}

void CryptoServer::onServerClientReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr)
        return;
    QString& text = pending[socket];
    text += latin1UpToNul(socket->readAll());
    if (text.size() > limits.maxRequestText) {
        // A request head never grows this long; whoever sends it gets nothing more.
        pending.remove(socket);
        socket->abort();
        return;
    }
    if (text.size() >= 5 && text.endsWith(QLatin1String("\r\n\r\n"))) {
        const QString complete = text;
        pending.remove(socket);
        HandleRequest(socket, complete);
    }
}

QMap<QString, QString> CryptoServer::ParseRequest(const QString& text)
{
    QMap<QString, QString> fields;
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    const QStringList first = lines.value(0).split(QLatin1Char(' '));
    if (first.size() == 3) {
        fields.insert(QStringLiteral("Protocol"), first[2]);
        fields.insert(QStringLiteral("Url"), first[1]);
        fields.insert(QStringLiteral("Method"), first[0]);
    } else if (first.size() == 2) {
        fields.insert(QStringLiteral("Url"), first[1]);
        fields.insert(QStringLiteral("Method"), first[0]);
    } else if (first.size() == 1) {
        fields.insert(QStringLiteral("Method"), first[0]);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList parts = lines[i].split(QLatin1Char(':'));
        if (parts.size() == 2)
            fields.insert(parts[0].trimmed(), parts[1].trimmed());
    }
    return fields;
}

void CryptoServer::HandleRequest(QTcpSocket* socket, const QString& text)
{
    const QMap<QString, QString> fields = ParseRequest(text);
    if (!fields.contains(QStringLiteral("Url"))) {
        Refuse(socket, kNotFound);
        return;
    }
    QString target = fields.value(QStringLiteral("Url"));
    target.remove(QStringLiteral("/?"));
    QString key;
    QString address;
    for (const QString& field : target.split(QLatin1Char('&'))) {
        const QStringList parts = field.split(QLatin1Char('='));
        if (parts.size() < 2)
            continue;
        if (parts[0] == QLatin1String("key")) {
            key = parts[1];
        } else if (parts[0] == QLatin1String("url")) {
            address = latin1UpToNul(QByteArray::fromPercentEncoding(parts[1].toLatin1()));
            trace("Remote Url = %s\n", address);
        }
    }
    if (key.isEmpty() || address.isEmpty()) {
        Refuse(socket, kNotFound);
        return;
    }
    const QUrl url = QUrl::fromEncoded(address.toLatin1(), QUrl::StrictMode);
    // Only web addresses: the proxy must not become a reader of local files
    // or of other schemes for whoever can reach the port.
    if (!url.isValid() || !isWebScheme(url)) {
        std::printf("Remote Url Error\n");
        std::fflush(stdout);
        Refuse(socket, kNotFound);
        return;
    }
    if (requests.size() >= limits.maxSessions) {
        Refuse(socket, kInternalError);
        return;
    }

    QNetworkRequest request(url);
    // The network layer follows redirects itself (never from https down to
    // http). Approving each hop from the redirected signal instead let a
    // chain of several hops end early, with an empty body and no error.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits.maxRedirects);
    request.setTransferTimeout(limits.transferTimeoutMs);
    QNetworkReply* reply = manager->get(request);

    CryptoSession session;
    session.socket = socket;
    session.url = reply->url().toString();
    session.key = key;
    requests.insert(reply, session);
    socket->setObjectName(session.url);
    trace("[New Session] Url = %s\n", session.url);

    connect(reply, &QNetworkReply::finished, this, &CryptoServer::onClientFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &CryptoServer::onClientError);
    connect(reply, &QNetworkReply::downloadProgress, this, &CryptoServer::onClientDownloadProgress);
    connect(reply, &QNetworkReply::redirected, this, [reply](const QUrl& next) {
        // A redirect may lead only to another web address; the network
        // layer refuses other schemes as well, this does not rely on it.
        if (!isWebScheme(next))
            reply->abort();
    });
    if (reply->isFinished())
        Finish(reply);
}

void CryptoServer::onClientDownloadProgress(qint64 received, qint64 total)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr)
        return;
    std::printf("[Downloading: %d, %d] Url = %s\n", static_cast<int>(received), static_cast<int>(total),
                reply->url().toString().toUtf8().constData());
    auto found = requests.find(reply);
    if (found == requests.end() || found->answered)
        return;
    found->received = received;
    qint64 inAll = 0;
    for (const CryptoSession& session : std::as_const(requests))
        inAll += session.received;
    if (received > limits.maxBody || total > limits.maxBody || inAll > limits.maxBodiesInAll)
        Overflow(reply);
}

void CryptoServer::Overflow(QNetworkReply* reply)
{
    auto found = requests.find(reply);
    if (found != requests.end() && !found->answered)
        Answer(*found, kInternalError);
    reply->abort();
}

void CryptoServer::onClientError(QNetworkReply::NetworkError code)
{
    Q_UNUSED(code);
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr)
        return;
    auto found = requests.find(reply);
    if (found != requests.end() && !found->answered)
        Answer(*found, kInternalError);
}

void CryptoServer::onClientFinished()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        Finish(reply);
}

void CryptoServer::Finish(QNetworkReply* reply)
{
    auto found = requests.find(reply);
    if (found == requests.end()) {
        trace("[Unknown Url] Url = %s\n", reply->url().toString());
        QStringList open;
        for (const CryptoSession& session : std::as_const(requests))
            open << session.url;
        open.sort();
        for (const QString& url : open)
            trace("[Pending Session] Url = %s\n", url);
        reply->deleteLater();
        return;
    }
    CryptoSession session = found.value();
    requests.erase(found);
    trace("[Download Finished] Url = %s\n", reply->url().toString());
    if (!session.answered) {
        if (reply->error() != QNetworkReply::NoError)
            Answer(session, kNotFound);
        else
            AnswerPicture(session, reply->readAll());
    }
    disconnect(reply, nullptr, this, nullptr);
    reply->close();
    reply->deleteLater();
    CloseWhenIdle(session.socket);
}

void CryptoServer::AnswerPicture(CryptoSession& session, const QByteArray& body)
{
    if (!body.startsWith("KVAV")) {
        Answer(session, kNotFound);
        return;
    }
    QByteArray output;
    const int length = DecryptPicture(session.key.toLatin1(), body, &output);
    const QByteArray picture = length > 0 ? output.left(length) : body;
    Answer(session, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(picture.size()) + "\r\n\r\n" + picture);
}

void CryptoServer::Answer(CryptoSession& session, const QByteArray& bytes)
{
    session.answered = true;
    if (session.socket != nullptr && session.socket->state() == QAbstractSocket::ConnectedState)
        session.socket->write(bytes);
}

void CryptoServer::Refuse(QTcpSocket* socket, const QByteArray& answer)
{
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->write(answer);
    CloseWhenIdle(socket);
}

void CryptoServer::CloseWhenIdle(QTcpSocket* socket)
{
    if (socket == nullptr)
        return;
    for (const CryptoSession& session : std::as_const(requests)) {
        if (session.socket == socket)
            return;
    }
    // Every answer says "Connection: close"; the connection ends once it is sent.
    socket->disconnectFromHost();
}

void CryptoServer::onServerClientDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket == nullptr)
        return;
    pending.remove(socket);
    --connections;
    // Fetches for a connection that has gone are of no use to anyone.
    QList<QNetworkReply*> orphans;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (it->socket == socket) {
            it->socket = nullptr;
            it->answered = true;
            orphans << it.key();
        }
    }
    for (QNetworkReply* reply : orphans)
        reply->abort();
    disconnect(socket, nullptr, this, nullptr);
    socket->close();
    socket->deleteLater();
}
