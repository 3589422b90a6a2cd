#include "ComponentTestSupport.h"
#include "korvel/component/ClassIDList.h"
#include "korvel/component/ComponentErrors.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/infra/Error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Korvel::Component;
using Korvel::Infra::findErrorMessageString;
using Korvel::Infra::getLastError;
using Korvel::Infra::setLastError;
using Korvel::Testing::CScopedEnrollment;
using Korvel::Testing::CTestGadgetFactory;
using Korvel::Testing::CTestWidget;
using Korvel::Testing::CTestWidgetFactory;
using Korvel::Testing::ITestWidget;

namespace {

const unsigned kUntouched = 0x12345678;

TEST(ComponentFactories, LookupByInterfaceAndClass)
{
    CTestWidgetFactory first("Lookup");
    CTestWidgetFactory later("Lookup");
    CTestWidgetFactory other("Other");
    CScopedEnrollment enrollFirst(first, "LookupWidget");
    CScopedEnrollment enrollLater(later, "LookupWidget");
    CScopedEnrollment enrollOther(other, "LookupWidget");

    struct Case
    {
        const char* interfaceId;
        const char* className;
        IFactoryUnknown* factory;
        unsigned error;
    } cases[] = {
        {"LookupWidget", "Lookup", &later, kUntouched},
        {"LookupWidget", "Other", &other, kUntouched},
        {"NoSuchInterface", "Lookup", nullptr, 0x10030000},
        {"LookupWidget", "Missing", nullptr, 0x10030001},
        {"LookupWidget", "lookup", nullptr, 0x10030001},
        {"lookupwidget", "Lookup", nullptr, 0x10030000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interfaceId) + "/" + c.className);
        setLastError(kUntouched);
        IClient* client = reinterpret_cast<IClient*>(&first);
        EXPECT_EQ(getComponentFactory(c.interfaceId, ClassID{c.className}, localServerInfo, &client), c.factory);
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(getLastError(), c.error);
    }
}

TEST(ComponentFactories, WithdrawnPairStaysListedAndGivesNoFactoryWithoutACode)
{
    CTestWidgetFactory beta("Beta");
    CTestWidgetFactory alpha("Alpha");
    CScopedEnrollment enrollAlpha(alpha, "ListedWidget");
    beta.enrollFactory("ListedWidget");
    beta.withdrawFactory("ListedWidget");

    setLastError(kUntouched);
    IClient* client = nullptr;
    EXPECT_EQ(getComponentFactory("ListedWidget", ClassID{"Beta"}, localServerInfo, &client), nullptr);
    EXPECT_EQ(getLastError(), kUntouched);

    ClassIDList list("ListedWidget");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "Alpha");
    EXPECT_EQ(list[1], "Beta");
    EXPECT_EQ(ClassIDList("NeverEnrolled").size(), 0u);
}

TEST(ComponentFactoriesDeath, ClassIdListIndexOutsideIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ClassIDList("NeverEnrolled")[0], "index < m_internal->ids.size()");
}

TEST(ComponentFactories, CreateComponentHoldsTheNewObject)
{
    CTestWidgetFactory factory("Local", 99);
    CScopedEnrollment enrolled(factory, ITestWidget::interfaceId());
    const int destroyed = CTestWidget::s_destroyed.load();
    {
        TComPtr<ITestWidget> widget = createComponent<ITestWidget>(ClassID{"Local"}, localServerInfo);
        ASSERT_FALSE(!widget);
        EXPECT_EQ(widget->answer(), 99);
        EXPECT_EQ(getRefCount(widget.get()), 1);
        EXPECT_EQ(widget->version().majorVersion, 1);
        EXPECT_EQ(widget.client(), nullptr);
    }
    EXPECT_EQ(CTestWidget::s_destroyed.load(), destroyed + 1);
}

TEST(ComponentFactories, CreateComponentFailuresGiveEmptyHolders)
{
    CTestWidgetFactory failing("Failing");
    failing.setFail(true);
    CScopedEnrollment enrollFailing(failing, ITestWidget::interfaceId());
    CTestGadgetFactory wrongKind("WrongKind");
    CScopedEnrollment enrollWrongKind(wrongKind, ITestWidget::interfaceId());

    setLastError(0);
    EXPECT_TRUE(!createComponent<ITestWidget>(ClassID{"Failing"}, localServerInfo));
    EXPECT_EQ(getLastError(), 0x1003000Du);

    setLastError(kUntouched);
    EXPECT_TRUE(!createComponent<ITestWidget>(ClassID{"WrongKind"}, localServerInfo));
    EXPECT_EQ(getLastError(), kUntouched);

    EXPECT_TRUE(!createComponent<ITestWidget>(ClassID{"NotEnrolled"}, localServerInfo));
    EXPECT_EQ(getLastError(), 0x10030001u);
}

TEST(ComponentFactories, ZeroServerInfoThatIsNotTheLocalOneTakesTheRemotePath)
{
    CTestWidgetFactory factory("RemoteOnly");
    CScopedEnrollment enrolled(factory, "RemotePathWidget");
    const ServerInfo zero = {};
    setLastError(0);
    IClient* client = nullptr;
    // No client factory is enrolled for "RemoteOnly": the remote path fails.
    EXPECT_EQ(getComponentFactory("RemotePathWidget", ClassID{"RemoteOnly"}, zero, &client), nullptr);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(getLastError(), 0x10030002u);
    EXPECT_EQ(getComponentFactory("RemotePathWidget", ClassID{"RemoteOnly"}, localServerInfo, &client), &factory);
}

TEST(ComponentFactories, ErrorTextsAreRegisteredOnFirstEnrollment)
{
    CTestWidgetFactory factory("Texts");
    CScopedEnrollment enrolled(factory, "TextsWidget");
    const char* texts[] = {
        "Component error: interface not found!",       "Component error: class not found!",
        "Component error: client not found!",          "Component error: client not exist!",
        "Component error: not login yet!",             "Component error: tring login!",
        "Component error: user's name not valid!",     "Component error: password not valid!",
        "Component error: peer has been blocked!",     "Component error: peer in blacklist!",
        "Component error: user's name has been used!", "Component error: too many connections!",
        "Component error: no authority!",              "Component error: creating object failed!",
        "Component error: getting instance failed!",   "Component error: login challenge!",
    };
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(findErrorMessageString(0x10030000 + i), texts[i]);
    }
    EXPECT_EQ(findErrorMessageString(0x10030010), "");
}

TEST(ComponentFactories, EnrollmentAndLookupFromManyThreads)
{
    constexpr int kThreads = 4;
    std::vector<CTestWidgetFactory*> factories;
    for (int i = 0; i < kThreads; ++i) {
        factories.push_back(new CTestWidgetFactory(("Thread" + std::to_string(i)).c_str(), i));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &factories] {
            for (int round = 0; round < 500; ++round) {
                factories[i]->enrollFactory("ThreadedWidget");
                IClient* client = nullptr;
                IFactoryUnknown* found = getComponentFactory(
                    "ThreadedWidget", ClassID{factories[i]->className()}, localServerInfo, &client);
                if (found != factories[i]) {
                    ADD_FAILURE() << "lost enrollment";
                    return;
                }
                factories[i]->withdrawFactory("ThreadedWidget");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ClassIDList("ThreadedWidget").size(), static_cast<size_t>(kThreads));
    for (CTestWidgetFactory* factory : factories) {
        delete factory;
    }
}

} // namespace
