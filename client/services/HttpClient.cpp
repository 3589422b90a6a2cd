#include "services/HttpClient.h"

#include "app/JsonText.h"
#include "app/LocalData.h"
#include "platform/HardwareAddress.h"
#include "services/SignFunctions.h"

#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QUrl>
#include <QUuid>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// The push client never sends before SetAddress names the server.
const char kDefaultHost[] = "push.invalid";
const char kUserAgent[] = "Sunvale PC V2.20";
const char kNonce[] = "5b1f0c7a9e2d4836a0c4e7f19b3d6a28";
const char kAppSecret[] = "7c1e94a0b35fd268";
const char kRegisterAppId[] = "qmzrtkwpbvhxnjcaldefsoyu";
const char kRegisterPath[] = "/openapi/general.push.register";
const char kLoginPath[] = "/openapi/general.push.login";
const char kHeartbeatPath[] = "/openapi/general.push.hb";
const char kPlatform[] = "PC";
const char kSoftware[] = "Sunvale PC Client";
const char kSystem[] = "windows";
const char kVersion[] = "2.0";
const char kApiVersion[] = "1.0";
// A server that never answers must not make the table of open requests grow
// without end while the connection lasts; the oldest are forgotten first.
const size_t kMaxPendingRequests = 64;

std::string nowText()
{
    return std::to_string(static_cast<unsigned long long>(QDateTime::currentSecsSinceEpoch()));
}

// "" when the cipher library gives no MD5.
std::string md5LowerHex(const std::string& text)
{
    char hex[33] = {};
    if (SignFunctions::HashMd5HexLower(text.c_str(), hex) != 0)
        return std::string();
    return std::string(hex);
}

using Fields = std::vector<std::pair<const char*, std::string>>;

// The body of a signed request: {"id":4,"params":{...},"system":{appId,
// nonce, sign, time, ver}} in compact text. The sign is the MD5 of the
// params as "name:value" joined by ',' in their order, then time, nonce and
// app secret. Empty when no sign can be made: such a request is not sent.
QByteArray signedBody(const Fields& params, const std::string& appId)
{
    const std::string time = nowText();
    std::string text;
    Json::Value body(Json::objectValue);
    body["id"] = 4;
    Fields signedFields = params;
    signedFields.insert(signedFields.end(), {{"time", time}, {"nonce", kNonce}, {"appSecret", kAppSecret}});
    for (const auto& [name, value] : signedFields) {
        if (!text.empty())
            text += ',';
        text += std::string(name) + ':' + value;
    }
    for (const auto& [name, value] : params)
        body["params"][name] = value;
    body["system"]["appId"] = appId;
    body["system"]["nonce"] = kNonce;
    const std::string sign = md5LowerHex(text);
    if (sign.empty()) {
        qWarning() << "push request not sent: it cannot be signed";
        return QByteArray();
    }
    body["system"]["sign"] = sign;
    body["system"]["time"] = time;
    body["system"]["ver"] = kApiVersion;
    return QByteArray::fromStdString(JsonText::fast(body));
}

bool isIntegerZero(const Json::Value& value)
{
    return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.asInt64() == 0;
}

} // namespace

CHttpClient::CHttpClient(QLocalData* settings, QString addressJson, QObject* parent)
    : QObject(parent), settings(settings), host(QString::fromLatin1(kDefaultHost))
{
    macAddress = FirstHardwareAddress();
    customId = QUuid::createUuid().toString();
    SetAddress(addressJson);
    connect(&connectTimer, &QTimer::timeout, this, &CHttpClient::OnConnectedTime);
    connect(&heartbeatTimer, &QTimer::timeout, this, &CHttpClient::OnHeartBeatTime);
    registerTimer.setSingleShot(true);
    connect(&registerTimer, &QTimer::timeout, this, [this] {
        qDebug() << "push registration timed out";
        EndRegistration();
    });
    LoadUniqueId();
}

CHttpClient::~CHttpClient()
{
    connectTimer.stop();
    heartbeatTimer.stop();
    EndRegistration();
}

void CHttpClient::SetTimings(const Timings& value)
{
    timings = value;
}

void CHttpClient::SetAddress(QString json)
{
    if (addressSet)
        return;
    Json::Value address;
    if (!JsonText::parse(json.toUtf8().toStdString(), address) || !address.isObject())
        return;
    const Json::Value& hostValue = address["host"];
    const Json::Value& portValue = address["port"];
    if (!hostValue.isString() || !(portValue.type() == Json::intValue || portValue.type() == Json::uintValue))
        return;
    host = QString::fromUtf8(hostValue.asCString());
    port = static_cast<int>(portValue.asInt64());
    addressSet = true;
}

void CHttpClient::ReadSetting(const char* path, QString& out)
{
    if (settings == nullptr)
        return;
    const Json::Value& value = settings->Get(QString::fromLatin1(path));
    if (value.isString())
        out = QString::fromUtf8(value.asCString());
}

void CHttpClient::LoadUniqueId()
{
    QString id;
    ReadSetting("user/UniqueID", id);
    if (!id.isEmpty())
        clientId = id.toUtf8().toStdString();
}

void CHttpClient::LoadPushDomain()
{
    ReadSetting("config/pushDomain", host);
}

void CHttpClient::LoadPushPort()
{
    QString text;
    ReadSetting("config/pushPort", text);
    if (!text.isEmpty())
        port = std::atoi(text.toLatin1().constData());
}

void CHttpClient::Start()
{
    if (started)
        return;
    if (!connectTimer.isActive())
        connectTimer.start(timings.connectMs);
    if (!heartbeatTimer.isActive())
        heartbeatTimer.start(timings.heartbeatMs);
    started = true;
}

void CHttpClient::Stop()
{
    if (!started)
        return;
    addressSet = false;
    connectTimer.stop();
    heartbeatTimer.stop();
    EndRegistration();
    if (socket != nullptr) {
        // Whatever its state: a connection still being made must not come
        // alive after the stop and hand on pushes.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    receiveBuffer.clear();
    registered = false;
    loggedIn = false;
    connected = false;
    macAddress.clear();
    customId.clear();
    {
        QMutexLocker lock(&requestLock);
        pendingRequests.clear();
    }
    cseq = 1;
}

void CHttpClient::OnConnectedTime()
{
    if (!started || !addressSet)
        return;
    if (!registered) {
        // A request in flight continues the tick when it completes.
        if (Register())
            RegistrationDone();
        return;
    }
    ConnectAndLogin();
}

void CHttpClient::RegistrationDone()
{
    registered = true;
    QPointer<CHttpClient> alive(this);
    emit SgnSendClientID(clientId);
    if (alive != nullptr && started)
        ConnectAndLogin();
}

void CHttpClient::ConnectAndLogin()
{
    if (!connected)
        ConnectServer();
    if (connected && !loggedIn)
        Login();
}

void CHttpClient::OnHeartBeatTime()
{
    if (started && registered && loggedIn)
        Heartbeat();
}

bool CHttpClient::Register()
{
    if (!started)
        return false;
    if (!clientId.empty())
        return true;
    if (registerManager != nullptr)
        return false;
    const QUrl url(QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(QLatin1String(kRegisterPath)),
                   QUrl::TolerantMode);
    if (!url.isValid())
        return false;

    const QByteArray bytes = signedBody({{"IMEI", ""},
                                         {"custom", customId.toUtf8().toStdString()},
                                         {"mac", macAddress.toUtf8().toStdString()},
                                         {"platform", kPlatform}},
                                        kRegisterAppId);
    // Unsigned: not registered, as for an invalid address; the next tick
    // tries again.
    if (bytes.isEmpty())
        return false;

    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", kUserAgent);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Content-Length", QByteArray::number(bytes.size()));
    // The answer is awaited in the event loop, never in a nested one: a page
    // command may stop and delete this client meanwhile.
    registerManager = new QNetworkAccessManager(this);
    QNetworkReply* reply = registerManager->post(request, bytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { OnRegisterReply(reply); });
    registerTimer.start(timings.registerTimeoutMs);
    return false;
}

void CHttpClient::OnRegisterReply(QNetworkReply* reply)
{
    const bool ok = reply->error() == QNetworkReply::NoError;
    const QByteArray answer = ok ? reply->readAll() : QByteArray();
    EndRegistration();
    if (!ok || !started || registered)
        return;
    Json::Value value;
    if (!JsonText::parse(answer.toStdString(), value))
        return;
    if (value.isObject() && isIntegerZero(value["code"]) && value["data"].isObject()) {
        QString id;
        if (JsonText::readText(value["data"], "clientID", id))
            clientId = id.toUtf8().toStdString();
    }
    // Registered, with or without an id; the rest of the tick that asked.
    RegistrationDone();
}

void CHttpClient::EndRegistration()
{
    registerTimer.stop();
    if (registerManager == nullptr)
        return;
    for (QNetworkReply* reply : registerManager->findChildren<QNetworkReply*>()) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    registerManager->deleteLater();
    registerManager = nullptr;
}

bool CHttpClient::ConnectServer()
{
    if (connected)
        return true;
    if (socket == nullptr) {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &CHttpClient::ClientConnected);
        connect(socket, &QTcpSocket::disconnected, this, &CHttpClient::Clientdisconnected);
        connect(socket, &QTcpSocket::readyRead, this, &CHttpClient::ClientReadyRead);
    }
    qDebug() << "connecting ......";
    // A connection attempt still hanging from the last tick is given up.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    receiveBuffer.clear();
    socket->connectToHost(host, static_cast<quint16>(port), QIODevice::ReadWrite);
    return true;
}

QByteArray CHttpClient::RequestHead(const char* path, int cseqValue, qsizetype bodyLength) const
{
    return QByteArray("POST ") + path + " HTTP/1.1\r\n" + "User-Agent: " + kUserAgent + "\r\n" +
           "Content-Type: application/json\r\n" + "Connection: Keep-Alive\r\n" + "Accept-Encoding: gzip\r\n" +
           "Accept-Language: en,*\r\n" + "CSeq: " + QByteArray::number(cseqValue) + "\r\n" +
           "Host: " + host.toUtf8() + ":" + QByteArray::number(port) + "\r\n" +
           "Content-Length: " + QByteArray::number(bodyLength) + "\r\n" + "\r\n";
}

bool CHttpClient::Login()
{
    if (loggedIn)
        return true;
    if (!started || !registered)
        return false;
    const QByteArray bytes = signedBody({{"IMEI", ""},
                                         {"custom", customId.toUtf8().toStdString()},
                                         {"hardware", ""},
                                         {"mac", macAddress.toUtf8().toStdString()},
                                         {"platform", kPlatform},
                                         {"software", kSoftware},
                                         {"system", kSystem},
                                         {"version", kVersion}},
                                        clientId);
    if (bytes.isEmpty())
        return false;

    const int sequence = RecordRequest(PushRequestLogin);
    WriteToSocket(RequestHead(kLoginPath, sequence, bytes.size()) + bytes);
    return true;
}

void CHttpClient::Heartbeat()
{
    if (!started || !registered || !loggedIn || socket == nullptr || !socket->isValid())
        return;
    const int sequence = RecordRequest(PushRequestHeartbeat);
    WriteToSocket(RequestHead(kHeartbeatPath, sequence, 0));
}

int CHttpClient::RecordRequest(int kind)
{
    QMutexLocker lock(&requestLock);
    const int sequence = cseq++;
    if (pendingRequests.size() >= kMaxPendingRequests)
        pendingRequests.erase(pendingRequests.begin());
    pendingRequests[sequence] = kind;
    return sequence;
}

void CHttpClient::WriteToSocket(const QByteArray& bytes)
{
    QMutexLocker lock(&socketLock);
    if (socket != nullptr)
        socket->write(bytes);
}

int CHttpClient::PendingRequestCount()
{
    QMutexLocker lock(&requestLock);
    return static_cast<int>(pendingRequests.size());
}

void CHttpClient::ClientConnected()
{
    qDebug() << "connected...";
    connected = true;
}

void CHttpClient::Clientdisconnected()
{
    qDebug() << "Clientdisconnected...";
    connected = false;
    loggedIn = false;
    receiveBuffer.clear();
    {
        // Answers to requests of a lost connection never come.
        QMutexLocker lock(&requestLock);
        pendingRequests.clear();
    }
    if (socket != nullptr && socket->isValid())
        socket->abort();
}

void CHttpClient::ClientBytesWritten(qint64 bytes)
{
    qDebug() << "ClientBytesWritten..." << bytes;
}

void CHttpClient::ClientReadyRead()
{
    if (socket == nullptr)
        return;
    {
        QMutexLocker lock(&socketLock);
        receiveBuffer += socket->readAll();
    }
    // A stream: one read may hold several messages, or part of one.
    while (!receiveBuffer.isEmpty()) {
        const int length = GetHttpMessageLength(receiveBuffer.constData(),
                                                static_cast<int>(receiveBuffer.size()), nullptr, nullptr);
        if (length == 0 && receiveBuffer.size() <= kMaxReceiveBuffer)
            return;
        if (length <= 0) {
            // Not the push protocol: nothing after this can be framed, so the
            // connection starts again on the next tick.
            qDebug() << "push connection sent what is not a message; reconnecting";
            receiveBuffer.clear();
            if (socket != nullptr)
                socket->abort();
            return;
        }
        const QByteArray message = receiveBuffer.left(length);
        receiveBuffer.remove(0, length);
        if (!HandleMessage(message))
            return;
    }
}

bool CHttpClient::HandleMessage(const QByteArray& message)
{
    const qsizetype nul = message.indexOf('\0');
    qDebug().noquote() << "ClientReadyReadALL..."
                       << ('"' + QString::fromLatin1(message.left(nul < 0 ? message.size() : nul)) + '"');

    bool quoted = false;
    int length = parser.Parse(message.constData(), static_cast<int>(message.size()), 2);
    if (length < 0 && message.contains('\'')) {
        // An apostrophe could break the page script the push goes into, so
        // such a push is not handed on; it is still acknowledged, or the
        // server would send it again for ever.
        QByteArray cleaned = message;
        cleaned.replace('\'', ' ');
        length = parser.Parse(cleaned.constData(), static_cast<int>(cleaned.size()), 2);
        quoted = true;
    }
    if (length <= 0)
        return true;

    const std::string sequenceText = parser.GetHeader("CSeq");
    const uint32_t sequence = static_cast<uint32_t>(std::strtoll(sequenceText.c_str(), nullptr, 10));

    if (parser.kind == 3) {
        if (quoted)
            return true;
        QMutexLocker lock(&requestLock);
        auto found = pendingRequests.find(static_cast<int>(sequence));
        if (found == pendingRequests.end())
            return true;
        if (found->second == PushRequestLogin) {
            if (parser.GetPath().find("200") == std::string::npos) {
                loggedIn = false;
            } else {
                Json::Value answer;
                if (JsonText::parse(parser.GetBody(), answer) && answer.isObject() &&
                    isIntegerZero(answer["code"]))
                    loggedIn = true;
            }
        }
        pendingRequests.erase(found);
        return true;
    }
    if (parser.kind == 2) {
        if (socket == nullptr)
            return true;
        WriteToSocket("HTTP/1.1 200 OK \r\nConnection: Keep-Alive\r\nCSeq: " + QByteArray::number(sequence) +
                      "\r\n\r\n");
        if (quoted)
            return true;
        QPointer<CHttpClient> alive(this);
        QTcpSocket* const current = socket;
        emit SgnPushMsg(parser.GetBody());
        // The receiver may have stopped or deleted this client.
        return alive != nullptr && socket == current && current != nullptr;
    }
    return true;
}
