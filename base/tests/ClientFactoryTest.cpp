#include "ComponentTestSupport.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/component/ClientFactory.h"
#include "korvel/component/ClientInstanceList.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/TimerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Korvel::Component;
using Korvel::Infra::getLastError;
using Korvel::Infra::setLastError;
using Korvel::Testing::CClientJournal;
using Korvel::Testing::CFakeClientClock;
using Korvel::Testing::CScopedEnrollment;
using Korvel::Testing::CTestClient;
using Korvel::Testing::CTestClientFactory;
using Korvel::Testing::CTestWidget;
using Korvel::Testing::CTestWidgetFactory;
using Korvel::Testing::ITestWidget;
using Korvel::Testing::PrintCapture;

namespace {

// A client factory "Remote" and, reached through its clients, a widget
// factory "Remote.widget". Each test talks to servers of its own.
class ClientFactories : public ::testing::Test
{
protected:
    ClientFactories()
        : m_clients("Remote", &m_journal, 1000), m_widgets("Remote.widget", 8),
          m_enrollClients(m_clients, "Client"), m_enrollWidgets(m_widgets, ITestWidget::interfaceId())
    {
    }

    void SetUp() override
    {
        m_liveClients = CTestClient::s_live.load();
        m_server = {};
        m_serverName = std::string("server-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_server.address = m_serverName.c_str();
        m_server.port = 443;
        m_server.userName = "user";
    }
    void TearDown() override { EXPECT_EQ(CTestClient::s_live.load(), m_liveClients) << "clients leaked"; }

    IClientFactoryWrap* wrap(const char* className = "Remote")
    {
        IClient* none = nullptr;
        return dynamic_cast<IClientFactoryWrap*>(
            getComponentFactory("Client", ClassID{className}, localServerInfo, &none));
    }

    static long idOf(IClient* client)
    {
        long id = -1;
        client->getClientId(id);
        return id;
    }

    // What the client with this id was asked to do, in order; usable after
    // the client is gone.
    std::vector<std::string> journalOf(long id)
    {
        const std::string suffix = " " + std::to_string(id);
        std::vector<std::string> mine;
        for (const std::string& entry : m_journal.entries()) {
            if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
                mine.push_back(entry.substr(0, entry.size() - suffix.size()));
            }
        }
        return mine;
    }

    // Reaping runs on timer threads: the process-wide list's own timer may
    // take a client before the test's direct check does.
    // With a manager, each pass moves time one period on and ticks it: a
    // check still running when its timer comes due is skipped, not queued.
    bool waitDestroyed(long id, Korvel::Infra::CTimerManager* manager = nullptr)
    {
        const std::string entry = "destroy " + std::to_string(id);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_journal.countOf(entry) == 0 && std::chrono::steady_clock::now() < deadline) {
            if (manager != nullptr) {
                m_clock.advance(60);
                manager->tick();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_journal.countOf(entry) == 1;
    }

    CFakeClientClock m_clock;
    CClientJournal m_journal;
    CTestClientFactory m_clients;
    CTestWidgetFactory m_widgets;
    CScopedEnrollment m_enrollClients;
    CScopedEnrollment m_enrollWidgets;
    ServerInfo m_server = {};
    std::string m_serverName;
    int m_liveClients = 0;
};

TEST_F(ClientFactories, ClientInterfaceYieldsOneWrapperPerFactory)
{
    IClientFactoryWrap* first = wrap();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(wrap(), first);
    EXPECT_STREQ(first->className(), "Remote");
    EXPECT_NE(static_cast<IFactoryUnknown*>(first), static_cast<IFactoryUnknown*>(&m_clients));
}

TEST_F(ClientFactories, RemoteClientsAreSharedPerServerAndLocalOnesAreNot)
{
    IClientFactoryWrap* remote = wrap();
    IClient* a = remote->create(m_server);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(getRefCount(a), 1);
    IClient* b = remote->create(m_server);
    EXPECT_EQ(b, a);
    EXPECT_EQ(getRefCount(a), 2);
    EXPECT_EQ(m_clients.m_created.load(), 1);

    ServerInfo otherServer = m_server;
    otherServer.port = 444;
    IClient* c = remote->create(otherServer);
    EXPECT_NE(c, a);

    CTestClientFactory localClients("Local", &m_journal, 5000);
    CScopedEnrollment enrolled(localClients, "Client");
    IClient* l1 = wrap("Local")->create(m_server);
    IClient* l2 = wrap("Local")->create(m_server);
    EXPECT_NE(l1, l2);

    const long aId = idOf(a);
    for (IClient* client : {a, b, c, l1, l2}) {
        releaseComponent(client);
    }
    EXPECT_FALSE(CClientInstanceList::instance()->contains(a));
    EXPECT_EQ(journalOf(aId), (std::vector<std::string>{"logout", "destroy"}));
}

TEST_F(ClientFactories, RemoteLookupLogsInAndTheHolderOwnsTheLastReference)
{
    const int widgetsDestroyed = CTestWidget::s_destroyed.load();
    TComPtr<ITestWidget> widget = createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server);
    ASSERT_FALSE(!widget);
    EXPECT_EQ(widget->answer(), 8);
    IClient* client = widget.client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(getRefCount(client), 1);
    EXPECT_TRUE(clientIsLogined(client));
    long id = -1;
    client->getClientId(id);
    EXPECT_EQ(getThreadClientId(), id);

    // A second lookup shares the logged-in client after checking it.
    TComPtr<ITestWidget> second = createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server);
    ASSERT_FALSE(!second);
    EXPECT_EQ(second.client(), client);
    EXPECT_EQ(getRefCount(client), 2);
    EXPECT_EQ(journalOf(id), (std::vector<std::string>{"login", "checkBroken"}));

    second.reset();
    widget.reset();
    EXPECT_EQ(CTestWidget::s_destroyed.load(), widgetsDestroyed + 2);
    EXPECT_EQ(journalOf(id), (std::vector<std::string>{"login", "checkBroken", "logout", "destroy"}));
}

TEST_F(ClientFactories, BrokenClientIsLoggedInAgainOnTheNextLookup)
{
    TComPtr<ITestWidget> widget = createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server);
    ASSERT_FALSE(!widget);
    CTestClient* client = dynamic_cast<CTestClient*>(widget.client());
    client->m_broken = true;
    TComPtr<ITestWidget> again = createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server);
    ASSERT_FALSE(!again);
    EXPECT_EQ(journalOf(idOf(client)), (std::vector<std::string>{"login", "checkBroken", "login"}));

    // A failed re-login ends the lookup and releases the client it found.
    client->m_loginResult = false;
    PrintCapture capture(Korvel::Infra::printLevelDebug);
    EXPECT_TRUE(!createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server));
    EXPECT_TRUE(capture.contains("could not been got because re-log failed.\n"));
    EXPECT_EQ(getRefCount(client), 2);
}

TEST_F(ClientFactories, FailedLoginLeavesTheClientListedUntilTheReaperTakesIt)
{
    m_clients.m_loginResult = false;
    {
        PrintCapture capture(Korvel::Infra::printLevelDebug);
        EXPECT_TRUE(!createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server));
        EXPECT_TRUE(capture.contains("iid=TestWidget could not been generated because log failed.\n"));
    }
    CClientInstanceList* list = CClientInstanceList::instance();
    IClient* client = list->findLiveClient(ClassID{"Remote"}, m_server);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(getRefCount(client), 1);
    const long id = idOf(client);

    m_clock.advance(300000);
    list->removeIdleClientInstance(0);
    EXPECT_TRUE(list->contains(client)) << "not idle at exactly 300000 ms";
    m_clock.advance(1);
    list->removeIdleClientInstance(0);
    ASSERT_TRUE(waitDestroyed(id));
    EXPECT_FALSE(list->contains(client));
    EXPECT_EQ(journalOf(id), (std::vector<std::string>{"login", "logout", "destroy"}));
}

TEST_F(ClientFactories, ClientStillHeldIsNeverReaped)
{
    IClient* client = wrap()->createForLookup(m_server);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(getRefCount(client), 2);
    const long id = idOf(client);
    CClientInstanceList* list = CClientInstanceList::instance();
    m_clock.advance(400000);
    list->removeIdleClientInstance(0);
    EXPECT_TRUE(list->contains(client));

    EXPECT_EQ(releaseComponent(client), 1);
    list->removeIdleClientInstance(0);
    ASSERT_TRUE(waitDestroyed(id));
    EXPECT_FALSE(list->contains(client));
    EXPECT_EQ(journalOf(id), (std::vector<std::string>{"logout", "destroy"}));

    // A pinned client made through create is never idle.
    IClient* pinned = wrap()->create(m_server);
    m_clock.advance(400000);
    list->removeIdleClientInstance(0);
    EXPECT_TRUE(list->contains(pinned));
    releaseComponent(pinned);
}

TEST_F(ClientFactories, CheckTimerReapsIdleUnheldClientsOnItsOwnTicks)
{
    // The list's timer runs on a manager that reads the same fake clock as
    // the clients, and moves only when the test ticks it.
    Korvel::Infra::CTimerManager manager(Korvel::Infra::TFunction0<uint64_t>(&CFakeClientClock::now, &m_clock));
    CClientInstanceList list(manager);
    auto lookupClient = [&](bool held) {
        IClient* client = m_clients.create(m_server);
        clientCreateInternal(client, ClassID{"Remote"}, m_server, false);
        makeObjectInstance(client);
        if (held) {
            addRefComponent(client);
        }
        list.addClientInstance(client);
        return client;
    };

    IClient* unheld = lookupClient(false);
    IClient* held = lookupClient(true);
    const long unheldId = idOf(unheld);
    const long heldId = idOf(held);

    m_clock.advance(300001);
    ASSERT_TRUE(waitDestroyed(unheldId, &manager));
    EXPECT_EQ(journalOf(unheldId), (std::vector<std::string>{"logout", "destroy"}));
    EXPECT_FALSE(list.contains(unheld));
    EXPECT_TRUE(list.contains(held)) << "a client somebody holds is never reaped";

    EXPECT_EQ(list.releaseClientInstance(held), 1);
    ASSERT_TRUE(waitDestroyed(heldId, &manager));
    EXPECT_FALSE(list.contains(held));
}

TEST_F(ClientFactories, ClientCreationFailuresLeaveTheirCodes)
{
    setLastError(0);
    EXPECT_EQ(ClientFactory::createClientInstance(ClassID{"Nobody.widget"}, m_server), nullptr);
    EXPECT_EQ(getLastError(), 0x10030002u);

    m_clients.m_fail = true;
    setLastError(0);
    EXPECT_EQ(ClientFactory::createClientInstance(ClassID{"Remote.anything"}, m_server), nullptr);
    EXPECT_EQ(getLastError(), 0x10030003u);
    EXPECT_EQ(m_clients.m_created.load(), 1) << "the prefix before '.' names the client factory";

    PrintCapture capture(Korvel::Infra::printLevelError);
    EXPECT_TRUE(!createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server));
    EXPECT_TRUE(capture.contains("iid (TestWidget) could not been got because clientInstance could not be created.\n"));
}

TEST_F(ClientFactories, WithdrawnClientFactoryGivesNothingToWrap)
{
    CTestClientFactory gone("Gone", &m_journal, 9000);
    gone.enrollFactory("Client");
    gone.withdrawFactory("Client");
    EXPECT_EQ(wrap("Gone"), nullptr);
}

TEST_F(ClientFactories, LookupByClientIdFindsTheListedClient)
{
    IClient* client = wrap()->create(m_server);
    long id = -1;
    client->getClientId(id);
    EXPECT_EQ(wrap()->findClient(static_cast<int>(id)), client);

    IClient* found = ClientFactory::findClientInstanceById(ClassID{"Remote"}, static_cast<int>(id));
    EXPECT_EQ(found, client);
    EXPECT_EQ(getRefCount(client), 2);
    releaseComponent(found);

    IClient* through = nullptr;
    EXPECT_EQ(getComponentFactory(ITestWidget::interfaceId(), ClassID{"Remote"}, -12345, &through), nullptr);
    EXPECT_EQ(getComponentFactory(ITestWidget::interfaceId(), ClassID{"Remote.widget"}, -1, &through), &m_widgets);
    EXPECT_EQ(through, nullptr);

    CClientInstanceList::instance()->addClientInstance(nullptr);
    releaseComponent(client);
}

TEST_F(ClientFactories, FinderOfAFreshClientGetsAReferenceOfItsOwn)
{
    // The creation reference of a new client belongs to create's caller, who
    // has not built its holder yet: a lookup in between must add one.
    IClient* created = wrap()->create(m_server);
    IClient* found = ClientFactory::findClientInstance(ClassID{"Remote"}, m_server);
    ASSERT_EQ(found, created);
    EXPECT_EQ(getRefCount(created), 2);
    TComPtr<IClient> holder(created);
    EXPECT_EQ(getRefCount(created), 2);
    EXPECT_EQ(releaseComponent(found), 1);
}

TEST_F(ClientFactories, ConcurrentCreatesAndFindsNeverShareOneReference)
{
    // Clients of one server made, found and released on several threads: a
    // finder must never take over a creation reference that the creator's
    // caller still owns, or the client dies twice.
    constexpr int kRounds = 3000;
    IClientFactoryWrap* remote = wrap();
    std::atomic<bool> failed{false};
    auto creator = [&] {
        for (int i = 0; i < kRounds && !failed; ++i) {
            IClient* client = remote->create(m_server);
            if (client == nullptr) {
                failed = true;
                return;
            }
            TComPtr<IClient> holder(client);
            if (getRefCount(client) < 1) {
                failed = true;
            }
        }
    };
    auto finder = [&] {
        for (int i = 0; i < kRounds && !failed; ++i) {
            if (IClient* found = ClientFactory::findClientInstance(ClassID{"Remote"}, m_server)) {
                releaseComponent(found);
            }
        }
    };
    std::thread c1(creator), c2(creator), f1(finder), f2(finder);
    c1.join();
    c2.join();
    f1.join();
    f2.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(CClientInstanceList::instance()->findLiveClient(ClassID{"Remote"}, m_server), nullptr);
}

TEST_F(ClientFactories, ConcurrentRemoteLookupsLogInOnce)
{
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<TComPtr<ITestWidget>> held(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            held[t] = createComponent<ITestWidget>(ClassID{"Remote.widget"}, m_server);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<IClient*> clients;
    for (const TComPtr<ITestWidget>& widget : held) {
        ASSERT_FALSE(!widget);
        clients.push_back(widget.client());
    }
    // Lookups racing the first creation may make a second client; none is
    // logged in twice, and each is released with its last holder.
    int logins = m_journal.countOf("login 1000") + m_journal.countOf("login 1001") + m_journal.countOf("login 1002") +
                 m_journal.countOf("login 1003");
    std::sort(clients.begin(), clients.end());
    const long distinct = std::unique(clients.begin(), clients.end()) - clients.begin();
    EXPECT_EQ(logins, distinct);
    held.clear();
}

} // namespace

namespace {

TEST(ClientFactoriesDeath, BrokenInvariantsOfTheClientLayerAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CTestWidgetFactory notAClientFactory("NotAClient");
    EXPECT_DEATH(ClientFactory::getClientFactoryWrap(&notAClientFactory), "m_original != NULL");
    EXPECT_DEATH(ClientFactory::releaseClientObject(nullptr), "client != NULL");
}

} // namespace
