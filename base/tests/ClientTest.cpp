#include "ComponentTestSupport.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/component/Client.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/component/StatusProcList.h"
#include "korvel/infra/Error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <future>
#include <string>
#include <vector>

using namespace Korvel::Component;
using Korvel::Infra::getLastError;
using Korvel::Infra::setLastError;
using Korvel::Testing::CClientJournal;
using Korvel::Testing::CFakeClientClock;
using Korvel::Testing::CTestClient;
using Korvel::Testing::PrintCapture;

namespace {

typedef IClient::StatusProc Proc;

// Procedures with identities of their own: each records its calls.
class Recorder
{
public:
    explicit Recorder(const char* name) : m_name(name) {}
    void onStatus(void*, ClassID, TComPtr<IClient>, IClient::Status, int) { ++m_calls; }
    Proc proc() { return Proc(&Recorder::onStatus, this); }
    int calls() const { return m_calls.load(); }
    const char* name() const { return m_name; }

private:
    const char* m_name;
    std::atomic<int> m_calls{0};
};

TEST(StatusProcs, AttachAndDetachResultsAndRefusals)
{
    Recorder a("a"), b("b"), c("c"), d("d");
    StatusProcList list(3);
    EXPECT_EQ(list.attach(Proc(), 0), -4);
    Proc invalid = a.proc();
    invalid.setKind(Korvel::Infra::functionInvalid);
    EXPECT_EQ(list.attach(invalid, 0), -5);
    EXPECT_EQ(list.attach(a.proc(), 3), -3);
    EXPECT_EQ(list.attach(a.proc(), 0), 1);
    EXPECT_EQ(list.attach(a.proc(), 1), -2);
    EXPECT_EQ(list.attach(b.proc(), 1), 2);
    EXPECT_EQ(list.attach(c.proc(), 2), 3);
    EXPECT_EQ(list.attach(d.proc(), 0), -3);
    EXPECT_EQ(list.attach(d.proc(), 1), -3);
    EXPECT_EQ(list.attach(d.proc(), 2), -3);
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.detach(d.proc(), false), -1);
    EXPECT_EQ(list.detach(Proc(), false), -4);
    EXPECT_TRUE(list.isAttached(b.proc()));
    EXPECT_EQ(list.detach(b.proc(), true), 2);
    EXPECT_FALSE(list.isAttached(b.proc()));
}

// Records the order in which procedures run, to read the slot order.
class OrderLog
{
public:
    struct Member
    {
        OrderLog* log;
        std::string name;
        void onStatus(void*, ClassID, TComPtr<IClient>, IClient::Status, int) { log->order += name; }
        Proc proc() { return Proc(&Member::onStatus, this); }
    };
    std::string order;
};

TEST(StatusProcs, PositionsOneAndTwoMoveEntriesAsDescribed)
{
    struct Case
    {
        int position;
        const char* order;
    } cases[] = {
        // Entries x in slot 0 and z in slot 2, slot 1 free.
        {0, "xnz"}, // first free slot
        {1, "xzn"}, // z moves forward, n takes the last slot
        {2, "nxz"}, // x moves back, n takes slot 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        OrderLog log;
        OrderLog::Member x{&log, "x"}, y{&log, "y"}, z{&log, "z"}, n{&log, "n"};
        StatusProcList list(3);
        list.attach(x.proc(), 0);
        list.attach(y.proc(), 0);
        list.attach(z.proc(), 0);
        list.detach(y.proc(), false);
        EXPECT_EQ(list.attach(n.proc(), c.position), 3);
        list.invoke(nullptr, ClassID{"x"}, TComPtr<IClient>(), IClient::statusAborted, 0);
        EXPECT_EQ(log.order, c.order);
    }
}

class SelfDetacher
{
public:
    explicit SelfDetacher(StatusProcList& list) : m_list(list) {}
    void onStatus(void*, ClassID, TComPtr<IClient>, IClient::Status, int)
    {
        m_result = m_list.detach(proc(), true);
    }
    Proc proc() { return Proc(&SelfDetacher::onStatus, this); }
    int result() const { return m_result; }

private:
    StatusProcList& m_list;
    int m_result = 99;
};

TEST(StatusProcs, DetachWithWaitFromInsideItsOwnCallReturnsAtOnce)
{
    StatusProcList list(8);
    SelfDetacher self(list);
    list.attach(self.proc(), 0);
    auto done = std::async(std::launch::async, [&] {
        list.invoke(nullptr, ClassID{"x"}, TComPtr<IClient>(), IClient::statusAborted, 0);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "self-detach waited for itself";
    EXPECT_EQ(self.result(), 0);
    EXPECT_EQ(list.count(), 0);
}

// Blocks inside its call until released, so that a detach can be seen waiting.
class BlockingProc
{
public:
    void onStatus(void*, ClassID, TComPtr<IClient>, IClient::Status, int)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_release; });
        m_finished = true;
    }
    Proc proc() { return Proc(&BlockingProc::onStatus, this); }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_release = true;
        m_changed.notify_all();
    }
    bool finished()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_finished;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_release = false;
    bool m_finished = false;
};

TEST(StatusProcs, DetachWithWaitReturnsOnlyAfterTheRunningCallEnds)
{
    StatusProcList list(8);
    BlockingProc blocking;
    list.attach(blocking.proc(), 0);
    std::thread invoker([&] { list.invoke(nullptr, ClassID{"x"}, TComPtr<IClient>(), IClient::statusAborted, 0); });
    blocking.waitEntered();

    bool finishedWhenDetached = false;
    std::atomic<bool> detaching{false};
    std::thread detacher([&] {
        detaching = true;
        list.detach(blocking.proc(), true);
        finishedWhenDetached = blocking.finished();
    });
    while (!detaching) {
        std::this_thread::yield();
    }
    // Released at once, the call would end before the detach even looked at it, and a detach
    // that does not wait would pass. This grace only makes the check sharper: a slow detacher
    // still sees the call finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocking.release();
    detacher.join();
    invoker.join();
    EXPECT_TRUE(finishedWhenDetached);
    EXPECT_EQ(list.count(), 0);

    // Without waiting the entry goes at once, even while its call runs.
    BlockingProc second;
    list.attach(second.proc(), 0);
    std::thread again([&] { list.invoke(nullptr, ClassID{"x"}, TComPtr<IClient>(), IClient::statusAborted, 0); });
    second.waitEntered();
    EXPECT_EQ(list.detach(second.proc(), false), 0);
    second.release();
    again.join();
}

// Attaches another procedure at position 2 while running: its own entry moves
// one slot back during its call.
class MovingAttacher
{
public:
    MovingAttacher(StatusProcList& list, Proc other) : m_list(list), m_other(other) {}
    void onStatus(void*, ClassID, TComPtr<IClient>, IClient::Status, int)
    {
        ++m_calls;
        m_list.attach(m_other, 2);
    }
    Proc proc() { return Proc(&MovingAttacher::onStatus, this); }
    int calls() const { return m_calls; }

private:
    StatusProcList& m_list;
    Proc m_other;
    int m_calls = 0;
};

TEST(StatusProcs, EntriesMovedDuringACallKeepTheirOwnRunningCount)
{
    StatusProcList list(3);
    Recorder late("late"), tail("tail");
    MovingAttacher mover(list, late.proc());
    list.attach(mover.proc(), 0);
    list.attach(tail.proc(), 1);
    list.invoke(nullptr, ClassID{"x"}, TComPtr<IClient>(), IClient::statusAborted, 0);
    // Every entry present at the start runs once, wherever it moved.
    EXPECT_EQ(mover.calls(), 1);
    EXPECT_EQ(tail.calls(), 1);
    EXPECT_EQ(late.calls(), 0);

    // A detach that waits for running calls must find none left running.
    auto detached = std::async(std::launch::async, [&] {
        return list.detach(mover.proc(), true) + list.detach(late.proc(), true) + list.detach(tail.proc(), true);
    });
    ASSERT_EQ(detached.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a running count was left on a moved entry";
    EXPECT_EQ(detached.get(), 2 + 1 + 0);
}

// Clients -------------------------------------------------------------------

class Clients : public ::testing::Test
{
protected:
    CTestClient* newClient(const char* className, const ServerInfo& info, bool pinned = false, long id = 7)
    {
        CTestClient* client = new CTestClient(&m_journal, id);
        clientCreateInternal(client, ClassID{className}, info, pinned);
        makeObjectInstance(client);
        return client;
    }
    void destroyQuietly(CTestClient* client) { client->destroy(); }

    CFakeClientClock m_clock;
    CClientJournal m_journal;
};

TEST_F(Clients, StateMachineOfLoginAndBrokenChecks)
{
    ServerInfo info = {};
    CTestClient* client = newClient("Remote", info);
    EXPECT_TRUE(clientIsCreated(client));

    client->m_loginResult = false;
    EXPECT_FALSE(clientLogin(client));
    EXPECT_TRUE(clientIsCreated(client));

    client->m_loginResult = true;
    EXPECT_TRUE(clientLogin(client));
    EXPECT_TRUE(clientIsLogined(client));
    Korvel::Infra::CTime loginTime;
    EXPECT_TRUE(client->getLoginTime(loginTime));

    EXPECT_FALSE(clientUpdateBroken(client));
    EXPECT_TRUE(clientIsLogined(client));
    client->m_broken = true;
    EXPECT_TRUE(clientUpdateBroken(client));
    EXPECT_TRUE(clientIsBroken(client));
    client->m_loginResult = false;
    EXPECT_FALSE(clientLogin(client));
    EXPECT_TRUE(clientIsBroken(client));
    client->m_loginResult = true;
    EXPECT_TRUE(clientLogin(client));
    EXPECT_TRUE(clientIsLogined(client));
    destroyQuietly(client);
}

TEST_F(Clients, IdleOnlyWhenNeverLoggedInUnpinnedAndUnusedForMoreThanFiveMinutes)
{
    ServerInfo info = {};
    CTestClient* plain = newClient("Remote", info);
    CTestClient* pinned = newClient("Remote", info, true);
    CTestClient* logined = newClient("Remote", info);
    clientLogin(logined);

    m_clock.advance(300000);
    EXPECT_FALSE(clientIsIdle(plain)) << "exactly 300000 ms is not idle yet";
    m_clock.advance(1);
    EXPECT_TRUE(clientIsIdle(plain));
    EXPECT_FALSE(clientIsIdle(pinned));
    EXPECT_FALSE(clientIsIdle(logined));

    // A failed login attempt counts as a use.
    plain->m_loginResult = false;
    clientLogin(plain);
    EXPECT_FALSE(clientIsIdle(plain));
    for (CTestClient* client : {plain, pinned, logined}) {
        destroyQuietly(client);
    }
}

TEST_F(Clients, SameServerComparesIdentifyingFieldsAndTheClassPrefix)
{
    ServerInfo base = {};
    base.address = "10.0.0.1";
    base.port = 8000;
    base.userName = "user";
    base.channel = 3;
    CTestClient* client = newClient("Remote.v2", base);

    struct Case
    {
        const char* what;
        const char* className;
        void (*change)(ServerInfo&);
        bool same;
    } cases[] = {
        {"equal", "Remote", [](ServerInfo&) {}, true},
        {"prefix before the dot", "Remote.anything", [](ServerInfo&) {}, true},
        {"class name begins with it", "Rem", [](ServerInfo&) {}, true},
        {"other class", "Other", [](ServerInfo&) {}, false},
        {"longer than the client's", "Remote.v2.x.y", [](ServerInfo&) {}, true},
        {"field 11 ignored", "Remote", [](ServerInfo& s) { s.description = "x"; }, true},
        {"field 16 ignored", "Remote", [](ServerInfo& s) { s.timeoutMs = 5; }, true},
        {"field 19 ignored", "Remote", [](ServerInfo& s) { s.comment = "x"; }, true},
        {"field 12 compared", "Remote", [](ServerInfo& s) { s.channel = 4; }, false},
        {"field 7 compared", "Remote", [](ServerInfo& s) { s.encryption = 1; }, false},
        {"field 18 compared", "Remote", [](ServerInfo& s) { s.proxyPassword = "p"; }, false},
        {"null text equals empty", "Remote", [](ServerInfo& s) { s.domain = ""; }, true},
        {"user name compared", "Remote", [](ServerInfo& s) { s.userName = "other"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerInfo probe = base;
        c.change(probe);
        EXPECT_EQ(clientIsSameAs(client, ClassID{c.className}, probe), c.same);
    }
    EXPECT_FALSE(clientIsSameAs(client, ClassID{"RemoteX"}, base));

    EXPECT_TRUE(clientIsSameAs(client, ClassID{"Remote.v2"}, 7));
    EXPECT_FALSE(clientIsSameAs(client, ClassID{"Remote"}, 7)) << "the id form needs the exact class name";
    EXPECT_FALSE(clientIsSameAs(client, ClassID{"Remote.v2"}, 8));
    destroyQuietly(client);
}

TEST_F(Clients, ServerInfoIsCopiedAndTheUserNameSavedOnce)
{
    std::string address = "192.0.2.7";
    ServerInfo info = {};
    info.address = address.c_str();
    info.port = 554;
    info.comment = "kept";
    CTestClient* client = newClient("Remote", info);
    address = "changed";

    ServerInfo out = {};
    {
        PrintCapture capture;
        EXPECT_TRUE(client->getServerInfo(out));
        EXPECT_TRUE(capture.contains("userName of client is a null string!\n"));
    }
    EXPECT_STREQ(out.address, "192.0.2.7");
    EXPECT_EQ(out.port, 554);
    EXPECT_STREQ(out.comment, "kept");
    EXPECT_STREQ(out.password, "");

    EXPECT_TRUE(client->saveUserName("alice"));
    {
        PrintCapture capture;
        EXPECT_TRUE(client->saveUserName("bob"));
        EXPECT_TRUE(capture.contains("username of client has already saved.\n"));
    }
    client->getServerInfo(out);
    EXPECT_STREQ(out.userName, "alice");

    int data = 0;
    client->setCustomData(&data);
    EXPECT_EQ(client->getCustomData(), &data);
    destroyQuietly(client);
}

TEST_F(Clients, ReservedOperationsReportTheReservedCode)
{
    ServerInfo info = {};
    CTestClient* client = newClient("Remote", info);
    IClient* asClient = client;
    struct
    {
        bool (*call)(IClient*);
    } calls[] = {
        {[](IClient* c) { return c->reservedOperation1(nullptr); }},
        {[](IClient* c) { return c->reservedOperation2(nullptr, nullptr); }},
        {[](IClient* c) { return c->reservedOperation3(nullptr); }},
        {[](IClient* c) { return c->reservedOperation4(nullptr); }},
        {[](IClient* c) { return c->reservedOperation5(); }},
        {[](IClient* c) { return c->reservedOperation6(nullptr); }},
    };
    for (const auto& call : calls) {
        setLastError(0);
        EXPECT_FALSE(call.call(asClient));
        EXPECT_EQ(getLastError(), 0x10030010u);
    }
    destroyQuietly(client);
}

TEST_F(Clients, ThreadClientIdFollowsTheLastClientUsed)
{
    ServerInfo info = {};
    CTestClient* client = newClient("Remote", info, false, 31);
    EXPECT_TRUE(setThreadClientId(client));
    EXPECT_EQ(getThreadClientId(), 31);
    EXPECT_FALSE(setThreadClientId(nullptr));
    EXPECT_EQ(getThreadClientId(), 31);
    long other = -5;
    std::thread([&other] { other = getThreadClientId(); }).join();
    EXPECT_EQ(other, 0) << "a thread that used no client has none";
    destroyQuietly(client);
}

class AbortWatcher
{
public:
    void onStatus(void* custom, ClassID classId, TComPtr<IClient> client, IClient::Status status, int reason)
    {
        m_custom = custom;
        m_className = classId.className;
        m_client = client.get();
        m_count = getRefCount(client.get());
        m_status = status;
        m_reason = reason;
    }
    Proc proc() { return Proc(&AbortWatcher::onStatus, this); }

    void* m_custom = nullptr;
    std::string m_className;
    IClient* m_client = nullptr;
    int m_count = 0;
    int m_status = -1;
    int m_reason = 0;
};

TEST_F(Clients, AbortTellsTheStatusProceduresThenLogsOut)
{
    ServerInfo info = {};
    CTestClient* client = newClient("Remote.abort", info, false, 44);
    AbortWatcher watcher;
    int custom = 0;
    client->setCustomData(&custom);
    EXPECT_TRUE(client->attachStatusProc(watcher.proc()));
    EXPECT_FALSE(client->attachStatusProc(watcher.proc()));

    EXPECT_TRUE(client->abort(17));
    EXPECT_EQ(watcher.m_custom, &custom);
    EXPECT_EQ(watcher.m_className, "Remote.abort");
    EXPECT_EQ(watcher.m_client, client);
    EXPECT_GE(watcher.m_count, 2) << "abort holds a reference of its own while the procedures run";
    EXPECT_EQ(watcher.m_status, IClient::statusAborted);
    EXPECT_EQ(watcher.m_reason, 17);
    EXPECT_EQ(getRefCount(client), 1);
    EXPECT_EQ(m_journal.entries().back(), "logout 44");

    EXPECT_TRUE(client->detachStatusProc(watcher.proc()));
    EXPECT_FALSE(client->detachStatusProc(watcher.proc()));
    releaseComponent(client);
    EXPECT_EQ(m_journal.entries().back(), "destroy 44");
}

TEST(ClientsDeath, DrivingAClientWithoutItsRecordIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CTestClient bare(nullptr, 1);
    EXPECT_DEATH(clientIsCreated(&bare), "client != NULL && client->m_internal != NULL");
    ServerInfo info = {};
    EXPECT_DEATH(
        {
            clientCreateInternal(&bare, ClassID{"x"}, info, false);
            clientCreateInternal(&bare, ClassID{"x"}, info, false);
        },
        "client != NULL && client->m_internal == NULL");
}

} // namespace
