#include "services/CryptoServer.h"

#include "picture/FrameEncoder.h"
#include "picture/PictureService.h"
#include "web/EventWait.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

const QByteArray kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n";
const QByteArray kInternalError =
    "HTTP/1.1 500 Internal Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n\r\n";

bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    return waitUntil(condition, ms);
}

QByteArray jpeg(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    out[0] = static_cast<char>(0xFF);
    out[1] = static_cast<char>(0xD8);
    out[size - 2] = static_cast<char>(0xFF);
    out[size - 1] = static_cast<char>(0xD9);
    return out;
}

QByteArray pictureAnswer(const QByteArray& picture)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(picture.size()) + "\r\n\r\n" + picture;
}

// A raw HTTP client: sends bytes, collects everything until the proxy closes.
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void Send(const QByteArray& bytes) { socket.write(bytes); }
    bool WaitClosed(int ms = 10000)
    {
        return waitFor([this] { return closed; }, ms);
    }
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
};

class CryptoServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        ASSERT_TRUE(proxy.Start());
        ASSERT_NE(proxy.ServerPort(), 0);
    }

    QByteArray Target(const QByteArray& address, const QByteArray& key = "abc")
    {
        return "/?key=" + key + "&url=" + QUrl::toPercentEncoding(address);
    }
    QByteArray Request(const QByteArray& target)
    {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(proxy.ServerPort()) +
               "\r\nAccept: */*\r\n\r\n";
    }
    QByteArray Fetch(const QByteArray& target)
    {
        RawClient client(static_cast<quint16>(proxy.ServerPort()));
        client.Send(Request(target));
        EXPECT_TRUE(client.WaitClosed()) << target.constData();
        return client.received;
    }

    PictureService service;
    CryptoServer proxy;
};

} // namespace

TEST_F(CryptoServerTest, EncryptedPictureArrivesDecryptedByteExact)
{
    const QByteArray picture = jpeg(70000);
    service.SetPicture("/cloud/pic1",
                       FrameEncoder::MakeFrame("abc", picture, 1024, QByteArray::fromHex("80000000")));
    EXPECT_EQ(Fetch(Target(service.Url("/cloud/pic1"))), pictureAnswer(picture));

    // The same through an ordinary HTTP client, as a page's <img> would ask.
    QNetworkAccessManager browser;
    const QUrl url("http://127.0.0.1:" + QString::number(proxy.ServerPort()) +
                   QString::fromLatin1(Target(service.Url("/cloud/pic1"))));
    std::unique_ptr<QNetworkReply> reply(browser.get(QNetworkRequest(url)));
    ASSERT_TRUE(waitFor([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QString("image/jpeg"));
    EXPECT_EQ(reply->readAll(), picture);
    EXPECT_TRUE(waitFor([&] { return proxy.SessionCount() == 0; }));
}

TEST_F(CryptoServerTest, AnswersEveryOutcomeWithItsOwnBytes)
{
    const QByteArray picture = jpeg(3000);
    const QByteArray frame = FrameEncoder::MakeFrame("abc", picture, 64);
    PictureService::Answer chunked;
    chunked.kind = PictureService::Answer::Chunked;
    chunked.body = frame;
    PictureService::Answer redirect;
    redirect.kind = PictureService::Answer::Redirect;
    redirect.location = service.Url("/frame");
    PictureService::Answer redirectToFile;
    redirectToFile.kind = PictureService::Answer::Redirect;
    redirectToFile.location = "file:///etc/hostname";
    PictureService::Answer missing;
    missing.status = 404;
    missing.body = "KVAV but 404";
    PictureService::Answer partial;
    partial.kind = PictureService::Answer::Partial;
    partial.body = frame;
    service.SetPicture("/frame", frame);
    service.SetAnswer("/chunked", chunked);
    service.SetAnswer("/moved", redirect);
    service.SetAnswer("/to-file", redirectToFile);
    service.SetAnswer("/missing", missing);
    service.SetAnswer("/partial", partial);
    service.SetPicture("/text", "<html>not a picture</html>");
    service.SetPicture("/short", "KV");
    service.SetPicture("/empty", "");
    service.SetPicture("/undecodable", "KVAV-not-a-whole-frame");

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QByteArray closedUrl = "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/x";
    closed.close();

    struct Row
    {
        QByteArray target;
        QByteArray expected;
    };
    const std::vector<Row> rows = {
        {Target(service.Url("/frame")), pictureAnswer(picture)},
        {Target(service.Url("/chunked")), pictureAnswer(picture)},
        {Target(service.Url("/moved")), pictureAnswer(picture)},
        {"/?url=" + QUrl::toPercentEncoding(service.Url("/frame")) + "&key=abc", pictureAnswer(picture)},
        {Target(service.Url("/undecodable")), pictureAnswer("KVAV-not-a-whole-frame")},
        {Target(service.Url("/text")), kNotFound},
        {Target(service.Url("/short")), kNotFound},
        {Target(service.Url("/empty")), kNotFound},
        {Target(service.Url("/missing")), kInternalError},
        {Target(service.Url("/partial")), kInternalError},
        {Target(service.Url("/to-file")), kInternalError},
        {Target(closedUrl), kInternalError},
        // Requests the proxy refuses get the 404 answer and start no fetch.
        {"/x?key=abc&url=" + QUrl::toPercentEncoding(service.Url("/frame")), kNotFound},
        {Target("file:///etc/hostname"), kNotFound},
        {Target("ftp://127.0.0.1/pic"), kNotFound},
        {Target(service.Url("/frame"), ""), kNotFound},
        {"/?key=abc", kNotFound},
        {Target("http://[::1"), kNotFound},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Fetch(row.target), row.expected) << row.target.constData();
    EXPECT_EQ(service.Hits("/frame"), 3) << "direct, redirected, reordered; nothing for the refusals";
    EXPECT_TRUE(waitFor([&] { return proxy.SessionCount() == 0; }));
}

TEST_F(CryptoServerTest, ARequestInPiecesIsAnsweredOnceWhole)
{
    const QByteArray picture = jpeg(100);
    service.SetPicture("/p", FrameEncoder::MakeFrame("k=1", picture, 32));
    RawClient client(static_cast<quint16>(proxy.ServerPort()));
    const QByteArray request = Request(Target(service.Url("/p"), "k=1"));
    client.Send(request.left(10));
    ASSERT_TRUE(waitFor([&] { return client.socket.state() == QAbstractSocket::ConnectedState; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    client.Send(request.mid(10, 3));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    client.Send(request.mid(13));
    ASSERT_TRUE(client.WaitClosed());
    // The key is cut at its first "=" and is not percent-decoded: "k" here,
    // so the frame made with "k=1" does not decrypt to the picture.
    EXPECT_TRUE(client.received.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(client.received, pictureAnswer(picture));
    EXPECT_EQ(service.Hits("/p"), 1);
}

TEST_F(CryptoServerTest, ManyRequestsAtOnceAreEachAnswered)
{
    const QByteArray shared = jpeg(20000);
    service.SetPicture("/shared", FrameEncoder::MakeFrame("abc", shared, 4096));
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 10; ++i) {
        pictures.push_back(jpeg(1000 + i * 333));
        service.SetPicture("/own" + QByteArray::number(i),
                           FrameEncoder::MakeFrame("abc", pictures.back(), 512));
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<QByteArray> expected;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(static_cast<quint16>(proxy.ServerPort())));
        const bool own = i % 4 == 0;
        const QByteArray path = own ? "/own" + QByteArray::number(i / 4) : QByteArray("/shared");
        clients.back()->Send(Request(Target(service.Url(path))));
        expected.push_back(pictureAnswer(own ? pictures[static_cast<size_t>(i / 4)] : shared));
    }
    ASSERT_TRUE(waitFor([&] {
        for (const auto& client : clients) {
            if (!client->closed)
                return false;
        }
        return true;
    }));
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->received, expected[i]) << i;
    EXPECT_EQ(service.Hits("/shared"), 30);
}

TEST_F(CryptoServerTest, EndlessOrStalledBodiesEndInAnError)
{
    CryptoServer::Limits limits;
    limits.maxBody = 512 * 1024;
    limits.transferTimeoutMs = 500;
    proxy.SetLimits(limits);
    PictureService::Answer endless;
    endless.kind = PictureService::Answer::Endless;
    PictureService::Answer stall;
    stall.kind = PictureService::Answer::Stall;
    PictureService::Answer huge;
    huge.body = QByteArray(600 * 1024, 'K');
    service.SetAnswer("/endless", endless);
    service.SetAnswer("/stall", stall);
    service.SetAnswer("/huge", huge);

    EXPECT_EQ(Fetch(Target(service.Url("/endless"))), kInternalError);
    EXPECT_EQ(Fetch(Target(service.Url("/stall"))), kInternalError);
    EXPECT_EQ(Fetch(Target(service.Url("/huge"))), kInternalError);
    EXPECT_TRUE(waitFor([&] { return proxy.SessionCount() == 0 && service.OpenConnections() == 0; }));
}

// The bounds below are the ones the program runs with: none of these tests
// sets its own.
TEST_F(CryptoServerTest, RedirectChainsOfFiveAreFollowedAndOfSixRefused)
{
    const QByteArray picture = jpeg(500);
    service.SetPicture("/end", FrameEncoder::MakeFrame("abc", picture, 64));
    // /hop<n> is n redirects away from the picture.
    for (int n = 1; n <= 6; ++n) {
        PictureService::Answer hop;
        hop.kind = PictureService::Answer::Redirect;
        hop.location = service.Url(n == 1 ? QByteArray("/end") : "/hop" + QByteArray::number(n - 1));
        service.SetAnswer("/hop" + QByteArray::number(n), hop);
    }
    EXPECT_EQ(Fetch(Target(service.Url("/hop5"))), pictureAnswer(picture));
    const int pictureFetches = service.Hits("/end");
    const int lastHops = service.Hits("/hop1");
    EXPECT_EQ(Fetch(Target(service.Url("/hop6"))), kInternalError);
    // Five hops lead to /hop1; its redirect, the sixth, is not followed.
    EXPECT_GT(service.Hits("/hop1"), lastHops);
    EXPECT_EQ(service.Hits("/end"), pictureFetches);
}

TEST_F(CryptoServerTest, PicturesUpTo8MiBAreAnsweredAndLargerOnesRefused)
{
    const qint64 limit = 8 * 1024 * 1024;
    struct Row
    {
        PictureService::Answer::Kind kind;
        qint64 size;
        bool answered;
    };
    // With a length the proxy refuses from the head; chunked, from the bytes.
    const Row rows[] = {
        {PictureService::Answer::Whole, limit, true},
        {PictureService::Answer::Whole, limit + 1, false},
        {PictureService::Answer::Chunked, limit, true},
        {PictureService::Answer::Chunked, limit + 1, false},
    };
    for (const Row& row : rows) {
        PictureService::Answer answer;
        answer.kind = row.kind;
        // Not a frame that decrypts: the body comes back as it was fetched.
        answer.body = "KVAV" + QByteArray(row.size - 4, 'x');
        service.SetAnswer("/big", answer);
        const QByteArray received = Fetch(Target(service.Url("/big")));
        const bool matches = received == (row.answered ? pictureAnswer(answer.body) : kInternalError);
        EXPECT_TRUE(matches) << row.kind << " " << row.size << ": " << received.left(80).constData();
    }
}

TEST_F(CryptoServerTest, ARequestHeadOf16KiBIsReadAndALongerOneDropped)
{
    service.SetPicture("/p", "not a frame");
    for (const int size : {16384, 16385}) {
        const QByteArray plain = Request(Target(service.Url("/p")));
        const QByteArray padding = "X-Pad: " + QByteArray(size - plain.size() - 9, 'a') + "\r\n";
        const QByteArray request = plain.left(plain.size() - 2) + padding + "\r\n";
        ASSERT_EQ(request.size(), size);
        RawClient client(static_cast<quint16>(proxy.ServerPort()));
        client.Send(request);
        ASSERT_TRUE(client.WaitClosed()) << size;
        EXPECT_EQ(client.received, size == 16384 ? kNotFound : QByteArray()) << size;
    }
}

TEST_F(CryptoServerTest, SixtyFourFetchesRunAtOnceAndOneMoreIsRefused)
{
    PictureService::Answer stall;
    stall.kind = PictureService::Answer::Stall;
    service.SetAnswer("/stall", stall);
    std::vector<std::unique_ptr<RawClient>> waiting;
    const auto ask = [&] {
        waiting.push_back(std::make_unique<RawClient>(static_cast<quint16>(proxy.ServerPort())));
        waiting.back()->Send(Request(Target(service.Url("/stall"))));
    };
    for (int i = 0; i < 64; ++i)
        ask();
    ASSERT_TRUE(waitFor([&] { return proxy.SessionCount() == 64; }));
    EXPECT_EQ(Fetch(Target(service.Url("/stall"))), kInternalError);
    EXPECT_EQ(proxy.SessionCount(), 64);

    // A client that leaves makes room for the next.
    waiting.front()->socket.abort();
    ASSERT_TRUE(waitFor([&] { return proxy.SessionCount() == 63; }));
    ask();
    EXPECT_TRUE(waitFor([&] { return proxy.SessionCount() == 64; }));
    EXPECT_FALSE(waiting.back()->closed);

    for (const auto& client : waiting)
        client->socket.abort();
    EXPECT_TRUE(waitFor([&] { return proxy.SessionCount() == 0; }));
}

TEST(CryptoServerLimits, TheProgramRunsWithThirtySecondsOfSilenceAndSharedCaps)
{
    // Waiting them out in a test would take too long; these are the values
    // a proxy starts with.
    const CryptoServer::Limits limits;
    EXPECT_EQ(limits.transferTimeoutMs, 30000);
    EXPECT_EQ(limits.maxBodiesInAll, 64 * 1024 * 1024);
    EXPECT_EQ(limits.maxConnections, 256);
}

TEST_F(CryptoServerTest, ClientsThatLeaveOrFloodAreDropped)
{
    PictureService::Answer stall;
    stall.kind = PictureService::Answer::Stall;
    service.SetAnswer("/stall", stall);
    {
        RawClient leaving(static_cast<quint16>(proxy.ServerPort()));
        leaving.Send(Request(Target(service.Url("/stall"))));
        ASSERT_TRUE(waitFor([&] { return proxy.SessionCount() == 1; }));
        // The fetch is on its way to the service before the client leaves: a
        // fetch dropped while still queued leaves the fetcher's connection
        // open and idle, which is no fetch at all.
        ASSERT_TRUE(waitFor([&] { return service.Hits("/stall") == 1; }));
        leaving.socket.abort();
    }
    // The fetch for a client that has gone is dropped with it.
    EXPECT_TRUE(waitFor([&] { return proxy.SessionCount() == 0 && service.OpenConnections() == 0; }));

    RawClient flood(static_cast<quint16>(proxy.ServerPort()));
    flood.Send("GET /?key=" + QByteArray(20000, 'a'));
    EXPECT_TRUE(flood.WaitClosed());
    EXPECT_TRUE(flood.received.isEmpty());
}

TEST_F(CryptoServerTest, EachStartListensAfreshAndOldConnectionsAreServed)
{
    const QByteArray picture = jpeg(64);
    service.SetPicture("/p", FrameEncoder::MakeFrame("abc", picture, 16));
    RawClient early(static_cast<quint16>(proxy.ServerPort()));
    ASSERT_TRUE(waitFor([&] { return early.socket.state() == QAbstractSocket::ConnectedState; }));
    // Let the proxy take the connection before it stops listening.
    waitFor([] { return false; }, 100);
    // Pages learn the port through the host's GetCryptServerPort.
    QClientHost host;
    host.SetPictureProxy(&proxy);
    EXPECT_EQ(host.GetCryptServerPort(), proxy.ServerPort());
    proxy.Close();
    EXPECT_EQ(host.GetCryptServerPort(), 0);
    ASSERT_TRUE(proxy.Start());
    EXPECT_EQ(host.GetCryptServerPort(), proxy.ServerPort());
    host.SetPictureProxy(nullptr);
    EXPECT_NE(proxy.ServerPort(), 0);
    early.Send(Request(Target(service.Url("/p"))));
    ASSERT_TRUE(early.WaitClosed());
    EXPECT_EQ(early.received, pictureAnswer(picture));
}

TEST(CryptoServerParse, RequestLinesAndHeadersShareOneMap)
{
    const auto fields = CryptoServer::ParseRequest(
        "GET /?key=a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept : x \r\nUrl: /?key=b\r\n\r\n");
    EXPECT_EQ(fields.value("Method"), QString("GET"));
    EXPECT_EQ(fields.value("Protocol"), QString("HTTP/1.1"));
    EXPECT_EQ(fields.value("Url"), QString("/?key=b"));
    EXPECT_EQ(fields.value("Accept"), QString("x"));
    EXPECT_FALSE(fields.contains("Host"));
    EXPECT_FALSE(CryptoServer::ParseRequest("GET  /?key=a HTTP/1.1\r\n\r\n").contains("Url"));
    EXPECT_EQ(CryptoServer::ParseRequest("GET /x\r\n\r\n").value("Url"), QString("/x"));
}
