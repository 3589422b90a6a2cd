#include "PageServer.h"

#include "TestCertificate.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

class PageServer::Listener : public QTcpServer
{
public:
    explicit Listener(PageServer* owner) : owner_(owner) {}

    // Answers every held request whose page has come.
    void answerHeld()
    {
        for (auto it = held_.begin(); it != held_.end();) {
            QTcpSocket* socket = it->data();
            if (socket != nullptr && owner_->waitsForPage(socket->property("path").toString())) {
                ++it;
                continue;
            }
            if (socket != nullptr)
                answer(socket, socket->property("head").toByteArray());
            it = held_.erase(it);
        }
    }

protected:
    void incomingConnection(qintptr handle) override
    {
        QTcpSocket* socket = nullptr;
        if (owner_->scheme_ == Https) {
            auto* ssl = new QSslSocket(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(owner_->certificate_);
            config.setPrivateKey(owner_->key_);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(config);
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
        }
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (buffer->isEmpty() || socket->property("answered").toBool())
                return;
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                if (buffer->size() > 64 * 1024)
                    socket->abort();
                return;
            }
            socket->setProperty("answered", true);
            const QByteArray head = buffer->left(end);
            const QString path = PageServer::pathOf(head);
            if (owner_->waitsForPage(path)) {
                socket->setProperty("head", head);
                socket->setProperty("path", path);
                held_.append(socket);
                int bound = 0;
                {
                    QMutexLocker lock(&owner_->mutex_);
                    bound = owner_->holdBoundMs_;
                }
                QTimer::singleShot(bound, socket, [this, socket] {
                    if (held_.removeAll(socket) > 0)
                        answer(socket, socket->property("head").toByteArray());
                });
                return;
            }
            answer(socket, head);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                socket->abort();
        });
        if (owner_->scheme_ == Https)
            static_cast<QSslSocket*>(socket)->startServerEncryption();
    }

private:
    void answer(QTcpSocket* socket, const QByteArray& head)
    {
        socket->write(owner_->respond(head));
        socket->disconnectFromHost();
    }

    PageServer* owner_;
    QList<QPointer<QTcpSocket>> held_;
};

PageServer::PageServer(Scheme scheme) : scheme_(scheme)
{
    thread_.setObjectName(QStringLiteral("PageServer"));
}

PageServer::~PageServer()
{
    stop();
}

void PageServer::setPage(const QString& path, const QByteArray& body, const QByteArray& contentType)
{
    bool held = false;
    {
        QMutexLocker lock(&mutex_);
        pages_.insert(path, Page{body, contentType});
        held = !heldPrefix_.isEmpty() && path.startsWith(heldPrefix_);
    }
    if (held && context_ != nullptr)
        QMetaObject::invokeMethod(context_, [this] {
            if (server_ != nullptr)
                static_cast<Listener*>(server_)->answerHeld();
        });
}

void PageServer::holdMissing(const QString& prefix, int boundMs)
{
    QMutexLocker lock(&mutex_);
    heldPrefix_ = prefix;
    holdBoundMs_ = boundMs;
}

bool PageServer::waitsForPage(const QString& path) const
{
    QMutexLocker lock(&mutex_);
    return !heldPrefix_.isEmpty() && path.startsWith(heldPrefix_) && !pages_.contains(path);
}

QString PageServer::pathOf(const QByteArray& head)
{
    // "GET /path?query HTTP/1.1"
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> parts = head.left(lineEnd < 0 ? head.size() : lineEnd).split(' ');
    QString path = parts.size() >= 2 ? QString::fromUtf8(parts.at(1)) : QString();
    const qsizetype query = path.indexOf(QLatin1Char('?'));
    if (query >= 0)
        path.truncate(query);
    return path;
}

QString PageServer::origin() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme_ == Https ? "https" : "http").arg(port_);
}

int PageServer::hits(const QString& path) const
{
    QMutexLocker lock(&mutex_);
    return hits_.value(path);
}

QByteArray PageServer::lastRequest(const QString& path) const
{
    QMutexLocker lock(&mutex_);
    return lastRequests_.value(path);
}

bool PageServer::start(QString* error)
{
    if (server_)
        return true;
    if (scheme_ == Https && certificate_.isNull() && !TestCertificate::make(certificate_, key_, error))
        return false;
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    bool listening = false;
    QString reason;
    QMetaObject::invokeMethod(
        context_,
        [this, &listening, &reason] {
            server_ = new Listener(this);
            listening = server_->listen(QHostAddress::LocalHost, 0);
            if (listening)
                port_ = server_->serverPort();
            else
                reason = server_->errorString();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        if (error)
            *error = reason;
        stop();
    }
    return listening;
}

void PageServer::stop()
{
    if (!thread_.isRunning())
        return;
    QMetaObject::invokeMethod(
        context_,
        [this] {
            delete server_; // closes every connection it still holds
            server_ = nullptr;
            delete context_;
            context_ = nullptr;
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

QByteArray PageServer::respond(const QByteArray& head)
{
    const QString path = pathOf(head);

    QByteArray status = "404 Not Found";
    // Long enough that a browser shows it rather than an error page of its
    // own, which it puts in place of short error bodies as a second load.
    Page page{"<!doctype html><title>not found</title>" + QByteArray(600, ' '),
              QByteArrayLiteral("text/html; charset=utf-8")};
    {
        QMutexLocker lock(&mutex_);
        ++hits_[path];
        lastRequests_.insert(path, head);
        const auto it = pages_.constFind(path);
        if (it != pages_.constEnd()) {
            status = "200 OK";
            page = it.value();
        }
    }
    QByteArray response = "HTTP/1.1 " + status + "\r\nContent-Type: " + page.contentType +
                          "\r\nContent-Length: " + QByteArray::number(page.body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    response += page.body;
    return response;
}
