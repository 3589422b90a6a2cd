#include "services/HttpClient.h"
#include "services/PushClientService.h"

#include "app/LocalData.h"

#include "push/PushServer.h"
#include "tests/ActiveTimers.h"
#include "web/EventWait.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const int kWait = 10000;

class PushClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }

    void MakeClient(const QString& address)
    {
        client = std::make_unique<CHttpClient>(&settings, address);
        CHttpClient::Timings timings;
        timings.connectMs = 40;
        timings.heartbeatMs = 150;
        timings.registerTimeoutMs = 300;
        client->SetTimings(timings);
        QObject::connect(client.get(), &CHttpClient::SgnPushMsg,
                         [this](std::string body) { pushes.push_back(body); });
        QObject::connect(client.get(), &CHttpClient::SgnSendClientID,
                         [this](std::string id) { clientIds.push_back(id); });
    }
    void StartLoggedIn()
    {
        MakeClient(server.AddressJson());
        client->Start();
        ASSERT_TRUE(waitUntil([this] { return client->IsLoggedIn(); }, kWait));
    }
    static QByteArray Ack(int cseq)
    {
        return "HTTP/1.1 200 OK \r\nConnection: Keep-Alive\r\nCSeq: " + QByteArray::number(cseq) + "\r\n\r\n";
    }

    PushServer server;
    QLocalData settings;
    std::unique_ptr<CHttpClient> client;
    std::vector<std::string> pushes;
    std::vector<std::string> clientIds;
};

} // namespace

TEST_F(PushClientTest, RegistersLogsInWithSignedRequestsAndSendsHeartbeats)
{
    StartLoggedIn();
    ASSERT_EQ(server.registrations.size(), 1);
    EXPECT_TRUE(server.registrations[0].signValid) << server.registrations[0].body.constData();
    EXPECT_EQ(clientIds, std::vector<std::string>{"client-7f3a"});
    ASSERT_GE(server.logins.size(), 1);
    const PushServer::Request& login = server.logins[0];
    EXPECT_TRUE(login.signValid) << login.body.constData();
    EXPECT_EQ(login.head, "POST /openapi/general.push.login HTTP/1.1\r\n"
                          "User-Agent: Sunvale PC V2.20\r\n"
                          "Content-Type: application/json\r\n"
                          "Connection: Keep-Alive\r\n"
                          "Accept-Encoding: gzip\r\n"
                          "Accept-Language: en,*\r\n"
                          "CSeq: 1\r\n"
                          "Host: 127.0.0.1:" +
                              QByteArray::number(server.Port()) +
                              "\r\n"
                              "Content-Length: " +
                              QByteArray::number(login.body.size()) + "\r\n\r\n");
    // Compact, members in byte order, ended by a line feed that the length counts.
    EXPECT_TRUE(login.body.startsWith("{\"id\":4,\"params\":{\"IMEI\":\"\",\"custom\":\"{"))
        << login.body.constData();
    EXPECT_TRUE(
        login.body.contains(",\"platform\":\"PC\",\"software\":\"Sunvale PC Client\",\"system\":\"windows\","
                            "\"version\":\"2.0\"},\"system\":{\"appId\":\"client-7f3a\",\"nonce\":"));
    EXPECT_TRUE(login.body.endsWith("\"ver\":\"1.0\"}}\n"));
    const QByteArray custom = login.json.value("params").toObject().value("custom").toString().toUtf8();
    EXPECT_EQ(custom.size(), 38);
    EXPECT_EQ(server.registrations[0].json.value("params").toObject().value("custom").toString().toUtf8(),
              custom);

    ASSERT_TRUE(waitUntil([this] { return server.heartbeats.size() >= 2; }, kWait));
    EXPECT_EQ(server.heartbeats[0].cseq, 2);
    EXPECT_EQ(server.heartbeats[1].cseq, 3);
    EXPECT_TRUE(server.heartbeats[0].head.contains("POST /openapi/general.push.hb HTTP/1.1\r\n"));
    EXPECT_TRUE(server.heartbeats[0].head.endsWith("Content-Length: 0\r\n\r\n"));
    EXPECT_TRUE(waitUntil([this] { return client->PendingRequestCount() == 0; }, kWait));
    EXPECT_EQ(server.registrations.size(), 1);
    EXPECT_EQ(server.logins.size(), 1);
}

TEST_F(PushClientTest, OnlyAnAcceptingLoginAnswerLogsIn)
{
    struct Row
    {
        QByteArray status;
        QByteArray answer;
        bool loggedIn;
    };
    const Row rows[] = {
        {"200 OK", "{\"code\":0}", true},      {"200 OK", "{\"code\":1}", false},
        {"200 OK", "{\"code\":\"0\"}", false}, {"200 OK", "{\"code\":0.5}", false},
        {"200 OK", "not json", false},         {"500 Internal Error", "{\"code\":0}", false},
        {"200 OK", "{\"data\":{}}", false},
    };
    for (const Row& row : rows) {
        PushServer own;
        ASSERT_TRUE(own.Start());
        own.loginStatus = row.status;
        own.loginAnswer = row.answer;
        CHttpClient::Timings timings;
        timings.connectMs = 30;
        CHttpClient pushClient(&settings, own.AddressJson());
        pushClient.SetTimings(timings);
        pushClient.Start();
        if (row.loggedIn) {
            EXPECT_TRUE(waitUntil([&] { return pushClient.IsLoggedIn(); }, kWait)) << row.answer.constData();
        } else {
            // A refused login is sent again on the next tick.
            ASSERT_TRUE(waitUntil([&] { return own.logins.size() >= 3; }, kWait)) << row.answer.constData();
            EXPECT_FALSE(pushClient.IsLoggedIn()) << row.answer.constData();
            EXPECT_EQ(own.logins[1].cseq, own.logins[0].cseq + 1);
        }
        pushClient.Stop();
    }
}

TEST_F(PushClientTest, PushesAreAcknowledgedAndHandedOnWholeAndInOrder)
{
    StartLoggedIn();
    ASSERT_TRUE(server.SendPush("{\"type\":\"alarm\",\"id\":1}", 7));
    ASSERT_TRUE(waitUntil([this] { return pushes.size() == 1 && server.acks.size() == 1; }, kWait));
    EXPECT_EQ(pushes[0], "{\"type\":\"alarm\",\"id\":1}");
    EXPECT_EQ(server.acks[0], Ack(7));

    // Two in one write, then one split over two writes.
    const QByteArray second = "POST /push HTTP/1.1\r\nCSeq: 8\r\nContent-Length: 3\r\n\r\ntwo";
    const QByteArray third = "POST /push HTTP/1.1\r\nCSeq: 9\r\nContent-Length: 5\r\n\r\nthree";
    const QByteArray fourth = "POST /push HTTP/1.1\r\nCSeq: 10\r\nContent-Length: 4\r\n\r\nfour";
    server.SendRaw(second + third + fourth.left(20));
    ASSERT_TRUE(waitUntil([this] { return pushes.size() == 3; }, kWait));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(pushes.size(), 3u);
    server.SendRaw(fourth.mid(20));
    ASSERT_TRUE(waitUntil([this] { return pushes.size() == 4 && server.acks.size() == 4; }, kWait));
    EXPECT_EQ(pushes, (std::vector<std::string>{"{\"type\":\"alarm\",\"id\":1}", "two", "three", "four"}));
    EXPECT_EQ(server.acks[3], Ack(10));

    // An apostrophe could break the page's script: acknowledged, not handed on.
    server.SendPush("it's", 11);
    ASSERT_TRUE(waitUntil([this] { return server.acks.size() == 5; }, kWait));
    EXPECT_EQ(server.acks[4], Ack(11));
    server.SendPush("after", 12);
    ASSERT_TRUE(waitUntil([this] { return pushes.size() == 5; }, kWait));
    EXPECT_EQ(pushes.back(), "after");
}

TEST_F(PushClientTest, ReconnectsAndLogsInAgainAfterTheServerDrops)
{
    StartLoggedIn();
    server.Drop();
    ASSERT_TRUE(waitUntil([this] { return !client->IsConnected(); }, kWait));
    EXPECT_FALSE(client->IsLoggedIn());
    ASSERT_TRUE(waitUntil([this] { return client->IsLoggedIn() && server.logins.size() == 2; }, kWait));
    EXPECT_EQ(server.registrations.size(), 1) << "registered once for the client's life";
    ASSERT_TRUE(server.SendPush("back", 1));
    ASSERT_TRUE(waitUntil([this] { return pushes.size() == 1; }, kWait));
}

TEST_F(PushClientTest, AHostileServerIsLeftAndTheConnectionMadeAgain)
{
    StartLoggedIn();
    const QByteArray hostile[] = {
        "SSH-2.0-OpenSSH\r\n\r\n",
        "POST /push HTTP/1.1\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n",
        "POST /push HTTP/1.1\r\nCSeq: 1\r\nContent-Length: -5\r\n\r\n",
        "POST /push HTTP/1.1\r\nX-Fill: " + QByteArray(70 * 1024, 'x'),
    };
    int logins = static_cast<int>(server.logins.size());
    for (const QByteArray& bytes : hostile) {
        ASSERT_TRUE(
            waitUntil([this] { return client->IsLoggedIn() && server.OpenConnections() > 0; }, kWait));
        ASSERT_TRUE(server.SendRaw(bytes));
        ASSERT_TRUE(waitUntil(
            [&] { return static_cast<int>(server.logins.size()) > logins && client->IsLoggedIn(); }, kWait))
            << bytes.left(40).constData();
        logins = static_cast<int>(server.logins.size());
    }
    EXPECT_TRUE(pushes.empty());
    ASSERT_TRUE(server.SendPush("still here", 3));
    ASSERT_TRUE(waitUntil([this] { return pushes.size() == 1; }, kWait));
}

TEST_F(PushClientTest, AnAddressWithoutAnIntegerPortLeavesTheClientIdle)
{
    MakeClient(QStringLiteral("{\"host\":\"127.0.0.1\",\"port\":\"%1\"}").arg(server.Port()));
    client->Start();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(server.connections, 0);
    EXPECT_TRUE(clientIds.empty());
}

TEST_F(PushClientTest, AStoredIdSkipsTheRegistration)
{
    settings.Set("user/UniqueID", Json::Value("stored-id"));
    server.clientId = "stored-id";
    StartLoggedIn();
    EXPECT_EQ(server.registrations.size(), 0);
    EXPECT_EQ(clientIds, std::vector<std::string>{"stored-id"});
    EXPECT_TRUE(server.logins[0].signValid);
}

TEST_F(PushClientTest, AnUnansweredRegistrationIsTriedAgainAndStopEndsEverything)
{
    server.stallRegistration = true;
    MakeClient(server.AddressJson());
    client->Start();
    ASSERT_TRUE(waitUntil([this] { return server.registrations.size() >= 2; }, kWait));
    EXPECT_TRUE(clientIds.empty());

    // Stopped and deleted while a registration is in flight.
    client->Stop();
    client.reset();
    const int seen = server.connections;
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(server.connections, seen);

    // After a stop, a start does nothing.
    server.stallRegistration = false;
    MakeClient(server.AddressJson());
    client->Start();
    ASSERT_TRUE(waitUntil([this] { return client->IsLoggedIn(); }, kWait));
    client->Stop();
    EXPECT_FALSE(client->IsConnected());
    const int before = server.connections;
    client->Start();
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(server.connections, before);
    EXPECT_EQ(server.OpenConnections(), 0);
}

TEST_F(PushClientTest, TheProgramTicksEverySixSecondsBeatsEveryFortyAndWaitsFiveForItsId)
{
    server.stallRegistration = true;
    // Made as the program makes it, without shortened periods.
    CHttpClient defaults(&settings, server.AddressJson());
    EXPECT_TRUE(ActiveTimerIntervals(defaults).isEmpty());
    defaults.Start();
    EXPECT_EQ(ActiveTimerIntervals(defaults), (QList<int>{6000, 40000}));
    defaults.OnConnectedTime();
    ASSERT_TRUE(waitUntil([this] { return server.registrations.size() == 1; }, kWait));
    EXPECT_EQ(ActiveTimerIntervals(defaults), (QList<int>{5000, 6000, 40000}));
    defaults.Stop();
    EXPECT_TRUE(ActiveTimerIntervals(defaults).isEmpty());

    // Without an address from the page or the settings: the product's port.
    EXPECT_EQ(CHttpClient(&settings, QStringLiteral("{}")).Port(), 8282);
}

TEST_F(PushClientTest, APushReceiverMayStopAndDeleteTheClient)
{
    StartLoggedIn();
    QObject::connect(client.get(), &CHttpClient::SgnPushMsg, client.get(), [this](std::string) {
        client->Stop();
        client.release()->deleteLater();
    });
    server.SendRaw("POST /push HTTP/1.1\r\nCSeq: 1\r\nContent-Length: 1\r\n\r\na"
                   "POST /push HTTP/1.1\r\nCSeq: 2\r\nContent-Length: 1\r\n\r\nb");
    ASSERT_TRUE(waitUntil([this] { return client == nullptr && !pushes.empty(); }, kWait));
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(pushes, std::vector<std::string>{"a"});
}

TEST_F(PushClientTest, TheWindowSeamHandsPushesAndTheIdToItsHandlers)
{
    auto service = std::make_unique<QPushClientService>(&settings, server.AddressJson());
    CHttpClient::Timings timings;
    timings.connectMs = 40;
    service->Client()->SetTimings(timings);
    std::vector<std::string> bodies;
    std::vector<std::string> ids;
    service->SetHandlers([&](const std::string& body) { bodies.push_back(body); },
                         [&](const std::string& id) { ids.push_back(id); });
    service->Start();
    ASSERT_TRUE(waitUntil([&] { return service->Client()->IsLoggedIn(); }, kWait));
    EXPECT_EQ(ids, std::vector<std::string>{"client-7f3a"});
    server.SendPush("hello", 4);
    ASSERT_TRUE(waitUntil([&] { return bodies.size() == 1; }, kWait));
    EXPECT_EQ(bodies[0], "hello");
    service.reset();
    EXPECT_TRUE(waitUntil([&] { return server.OpenConnections() == 0; }, kWait));
}
