#pragma once

#include "korvel/component/Client.h"
#include "korvel/component/ComPtr.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/component/Unknown.h"
#include "korvel/infra/ModuleVersion.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Korvel::Testing {

// A component interface of the tests' own, with its nested factory type.
class ITestWidget : public Component::IUnknown
{
public:
    static const char* interfaceId() { return "TestWidget"; }

    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual ITestWidget* create() = 0;
    };

    virtual int answer() = 0;
};

// Another interface, to show that holders and factories tell them apart.
class ITestGadget : public Component::IUnknown
{
public:
    static const char* interfaceId() { return "TestGadget"; }

    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual ITestGadget* create() = 0;
    };
};

// Counts its objects: live ones and destroy calls, so a test sees a leak, an
// early free or a double destroy.
class CTestWidget : public ITestWidget
{
public:
    static std::atomic<int> s_live;
    static std::atomic<int> s_destroyed;

    explicit CTestWidget(int value = 42) : m_value(value) { ++s_live; }
    ~CTestWidget() override { --s_live; }

    void destroy() override
    {
        ++s_destroyed;
        delete this;
    }
    Infra::CModuleVersion version() override
    {
        return Infra::CModuleVersion("TestWidget", 1, 2, 3, "4", "Jun 21 2016");
    }
    int answer() override { return m_value; }

private:
    int m_value;
};

class CTestGadget : public ITestGadget
{
public:
    void destroy() override { delete this; }
    Infra::CModuleVersion version() override
    {
        return Infra::CModuleVersion("TestGadget", 1, 0, 0, "0", "Jun 21 2016");
    }
};

// A widget factory under a class name of the test's choice; it can be made
// to fail and enrolls only when asked.
class CTestWidgetFactory : public ITestWidget::IFactory
{
public:
    explicit CTestWidgetFactory(const char* className, int value = 42) : m_className(className), m_value(value)
    {
    }
    const char* className() override { return m_className.c_str(); }
    ITestWidget* create() override { return m_fail ? nullptr : new CTestWidget(m_value); }
    void setFail(bool fail) { m_fail = fail; }

private:
    std::string m_className;
    int m_value;
    bool m_fail = false;
};

// A gadget factory: enrolled under the widget interface it gives a factory of
// the wrong type.
class CTestGadgetFactory : public ITestGadget::IFactory
{
public:
    explicit CTestGadgetFactory(const char* className) : m_className(className) {}
    const char* className() override { return m_className.c_str(); }
    ITestGadget* create() override { return new CTestGadget; }

private:
    std::string m_className;
};

// Enrolls a factory for the life of the object, so that no test leaves a
// dangling factory in the process-wide registry.
class CScopedEnrollment
{
public:
    CScopedEnrollment(Component::IFactoryUnknown& factory, const char* interfaceId)
        : m_factory(factory), m_interfaceId(interfaceId)
    {
        m_factory.enrollFactory(m_interfaceId.c_str());
    }
    ~CScopedEnrollment() { m_factory.withdrawFactory(m_interfaceId.c_str()); }
    CScopedEnrollment(const CScopedEnrollment&) = delete;
    CScopedEnrollment& operator=(const CScopedEnrollment&) = delete;

private:
    Component::IFactoryUnknown& m_factory;
    std::string m_interfaceId;
};

// One shared journal of what clients were asked to do, in order.
class CClientJournal
{
public:
    void note(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.push_back(entry);
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }
    int countOf(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const std::string& e : m_entries) {
            n += e == entry ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_entries;
};

// A client whose login and broken-check answers the test sets.
class CTestClient : public Component::IClient
{
public:
    static std::atomic<int> s_live;

    CTestClient(CClientJournal* journal, long id) : m_journal(journal), m_id(id) { ++s_live; }
    ~CTestClient() override { --s_live; }

    void destroy() override
    {
        note("destroy");
        delete this;
    }
    Infra::CModuleVersion version() override
    {
        return Infra::CModuleVersion("TestClient", 1, 0, 0, "0", "Jun 21 2016");
    }
    bool checkBroken() override
    {
        note("checkBroken");
        return m_broken.load();
    }
    bool login() override
    {
        note("login");
        return m_loginResult.load();
    }
    bool logout() override
    {
        note("logout");
        return true;
    }
    bool getClientId(long& id) override
    {
        id = m_id;
        return true;
    }

    long id() const { return m_id; }
    std::atomic<bool> m_loginResult{true};
    std::atomic<bool> m_broken{false};

private:
    void note(const char* what)
    {
        if (m_journal != nullptr) {
            m_journal->note(std::string(what) + " " + std::to_string(m_id));
        }
    }

    CClientJournal* m_journal;
    long m_id;
};

// A client factory under a class name of the test's choice.
class CTestClientFactory : public Component::IClient::IFactory
{
public:
    CTestClientFactory(const char* className, CClientJournal* journal, long firstId)
        : m_className(className), m_journal(journal), m_nextId(firstId)
    {
    }
    const char* className() override { return m_className.c_str(); }
    Component::IClient* create(const Component::ServerInfo&) override
    {
        ++m_created;
        if (m_fail.load()) {
            return nullptr;
        }
        CTestClient* client = new CTestClient(m_journal, m_nextId++);
        client->m_loginResult.store(m_loginResult.load());
        return client;
    }

    std::atomic<bool> m_fail{false};
    std::atomic<bool> m_loginResult{true};
    std::atomic<int> m_created{0};

private:
    std::string m_className;
    CClientJournal* m_journal;
    std::atomic<long> m_nextId;
};

// The client layer's clock, moved by the test.
class CFakeClientClock
{
public:
    CFakeClientClock();
    ~CFakeClientClock();
    CFakeClientClock(const CFakeClientClock&) = delete;
    CFakeClientClock& operator=(const CFakeClientClock&) = delete;

    uint64_t now() { return m_now.load(); }
    void advance(uint64_t ms) { m_now += ms; }

private:
    std::atomic<uint64_t> m_now{1000000};
};

} // namespace Korvel::Testing
