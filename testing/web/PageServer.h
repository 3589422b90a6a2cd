#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QThread>

class QObject;
class QTcpServer;

// A page server for browser tests: answers GET requests for the pages it was
// given, on 127.0.0.1 at a port the system picks, over https with a
// certificate of its own (TestCertificate) or over plain http. It runs on its
// own thread, so it keeps serving while the test's thread waits or is busy in
// a synchronous page call. Every response closes its connection; an unknown
// path gets 404, unless it lies under a prefix set by holdMissing: such a
// request waits for its page (a long poll), and gets 404 only at the bound.
class PageServer
{
public:
    enum Scheme
    {
        Https,
        Http
    };

    explicit PageServer(Scheme scheme = Https);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Pages may be set before or while the server runs.
    void setPage(const QString& path, const QByteArray& body,
                 const QByteArray& contentType = QByteArrayLiteral("text/html; charset=utf-8"));

    // Requests for a path under the prefix that has no page yet wait until
    // setPage gives it one, or for at most boundMs.
    void holdMissing(const QString& prefix, int boundMs);

    bool start(QString* error = nullptr);
    void stop();

    quint16 port() const { return port_; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    QString origin() const;
    QString url(const QString& path) const { return origin() + path; }

    // How often a path was asked for, and the request head of its last request.
    int hits(const QString& path) const;
    QByteArray lastRequest(const QString& path) const;

private:
    struct Page
    {
        QByteArray body;
        QByteArray contentType;
    };
    class Listener;
    friend class Listener;

    QByteArray respond(const QByteArray& head);
    // The path a request head asks for, without its query.
    static QString pathOf(const QByteArray& head);
    bool waitsForPage(const QString& path) const;

    Scheme scheme_;
    QSslCertificate certificate_;
    QSslKey key_;
    quint16 port_ = 0;
    QThread thread_;
    QObject* context_ = nullptr;
    QTcpServer* server_ = nullptr;

    mutable QMutex mutex_;
    QHash<QString, Page> pages_;
    QHash<QString, int> hits_;
    QHash<QString, QByteArray> lastRequests_;
    QString heldPrefix_;
    int holdBoundMs_ = 0;
};
