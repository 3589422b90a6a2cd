#include "ComponentTestSupport.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/component/ComPtr.h"
#include "korvel/component/ObjectTable.h"
#include "korvel/component/ServerInfo.h"
#include "korvel/component/Unknown.h"
#include "korvel/infra/Error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Korvel::Component;
using Korvel::Infra::getLastError;
using Korvel::Infra::setLastError;
using Korvel::Testing::CTestGadget;
using Korvel::Testing::CTestWidget;
using Korvel::Testing::ITestGadget;
using Korvel::Testing::ITestWidget;
using Korvel::Testing::PrintCapture;

namespace {

class ComponentObjects : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_liveAtStart = CTestWidget::s_live.load();
        m_destroyedAtStart = CTestWidget::s_destroyed.load();
    }
    void TearDown() override { EXPECT_EQ(CTestWidget::s_live.load(), m_liveAtStart) << "objects leaked"; }

    int destroyedSinceStart() const { return CTestWidget::s_destroyed.load() - m_destroyedAtStart; }

    int m_liveAtStart = 0;
    int m_destroyedAtStart = 0;
};

TEST_F(ComponentObjects, HolderCopiesAssignmentsAndResetsKeepTheCountExact)
{
    CTestWidget* widget = new CTestWidget(7);
    {
        TComPtr<ITestWidget> first(widget);
        EXPECT_EQ(getRefCount(widget), 1);
        EXPECT_EQ(first->answer(), 7);

        TComPtr<ITestWidget> copy(first);
        EXPECT_EQ(getRefCount(widget), 2);

        copy = copy;
        EXPECT_EQ(getRefCount(widget), 2);

        TComPtr<ITestWidget> empty;
        TComPtr<ITestWidget> emptyCopy(empty);
        EXPECT_TRUE(!emptyCopy);
        copy = empty;
        EXPECT_TRUE(!copy);
        EXPECT_EQ(getRefCount(widget), 1);

        TComPtr<ITestWidget> third;
        third = first;
        EXPECT_EQ(getRefCount(widget), 2);
        first.reset();
        EXPECT_TRUE(!first);
        EXPECT_EQ(getRefCount(widget), 1);
        EXPECT_EQ(destroyedSinceStart(), 0);
        third.reset();
        EXPECT_EQ(destroyedSinceStart(), 1);
        third.reset();
    }
    EXPECT_EQ(destroyedSinceStart(), 1);
}

TEST_F(ComponentObjects, CreationReferenceIsClaimedOnceAndThenCounted)
{
    CTestWidget* widget = new CTestWidget;
    EXPECT_EQ(makeObjectInstance(widget), widget);
    EXPECT_EQ(makeObjectInstance(widget), widget);
    EXPECT_EQ(getRefCount(widget), 1);
    EXPECT_EQ(getObjectInstance(widget), widget);
    EXPECT_EQ(getRefCount(widget), 2);
    EXPECT_EQ(widget->release(), 1);

    CTestWidget* fresh = new CTestWidget;
    EXPECT_EQ(getObjectInstance(fresh), fresh);
    EXPECT_EQ(getRefCount(fresh), 1);
    makeInstanceForTable(fresh);
    EXPECT_EQ(getRefCount(fresh), 2);
    EXPECT_EQ(decreaseRefCount(fresh), 1);
    EXPECT_EQ(fresh->addRef(), 2);
    EXPECT_EQ(fresh->release(), 1);
    EXPECT_EQ(fresh->release(), 0);
    EXPECT_EQ(widget->release(), 0);
    EXPECT_EQ(destroyedSinceStart(), 2);
}

TEST_F(ComponentObjects, NullObjectsLeaveTheirCodesAndAreAcceptedWhereAllowed)
{
    setLastError(0);
    EXPECT_EQ(makeObjectInstance(nullptr), nullptr);
    EXPECT_EQ(getLastError(), 0x1003000Du);
    setLastError(0);
    EXPECT_EQ(getObjectInstance(nullptr), nullptr);
    EXPECT_EQ(getLastError(), 0x1003000Eu);

    setLastError(0);
    TComPtr<ITestWidget> fromNull(static_cast<IUnknown*>(nullptr));
    EXPECT_TRUE(!fromNull);
    EXPECT_EQ(getLastError(), 0x1003000Du);

    EXPECT_EQ(addRefComponent(nullptr), 0);
    EXPECT_EQ(releaseComponent(nullptr), 0);
}

TEST_F(ComponentObjects, HolderOfAnotherInterfaceStaysEmptyAndDoesNotLeakTheObject)
{
    CTestWidget* widget = new CTestWidget;
    TComPtr<ITestGadget> wrong(widget);
    EXPECT_TRUE(!wrong);
    EXPECT_EQ(destroyedSinceStart(), 1);
}

TEST_F(ComponentObjects, CopiesOnManyThreadsNeitherFreeEarlyNorLeak)
{
    TComPtr<ITestWidget> shared(new CTestWidget(5));
    ITestWidget* raw = shared.get();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < kRounds; ++i) {
                TComPtr<ITestWidget> copy(shared);
                TComPtr<ITestWidget> other;
                other = copy;
                if (other->answer() != 5) {
                    ADD_FAILURE() << "object changed under a live holder";
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(getRefCount(raw), 1);
    EXPECT_EQ(destroyedSinceStart(), 0);
    shared.reset();
    EXPECT_EQ(destroyedSinceStart(), 1);
}

TEST_F(ComponentObjects, LastReleaseOnAnotherThreadDestroysExactlyOnce)
{
    for (int round = 0; round < 50; ++round) {
        TComPtr<ITestWidget> a(new CTestWidget);
        TComPtr<ITestWidget> b(a);
        std::thread other([held = std::move(b)]() mutable { held.reset(); });
        a.reset();
        other.join();
    }
    EXPECT_EQ(destroyedSinceStart(), 50);
}

TEST(ComponentObjectsDeath, MemberAccessThroughAnEmptyHolderIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TComPtr<ITestWidget> empty;
    EXPECT_DEATH(empty->answer(), "m_ptr != NULL");
    EXPECT_DEATH(decreaseRefCount(nullptr), "object");
}

// Named creators ------------------------------------------------------------

IUnknown* createPlainWidget(const ServerInfo*)
{
    return new CTestWidget(1);
}

IUnknown* createOtherWidget(const ServerInfo*)
{
    return new CTestWidget(2);
}

IUnknown* createNothing(const ServerInfo*)
{
    return nullptr;
}

TEST_F(ComponentObjects, NamedInstancesAreSharedPerKeyUntilTheirLastRelease)
{
    registerComponentCreator("NamedShare", &createPlainWidget);

    IUnknown* unkeyed = findOrCreateInstance("NamedShare", nullptr);
    ASSERT_NE(unkeyed, nullptr);
    EXPECT_EQ(getRefCount(unkeyed), 1);
    EXPECT_EQ(findOrCreateInstance("NamedShare", nullptr), unkeyed);
    EXPECT_EQ(getRefCount(unkeyed), 2);

    ServerInfo nullTexts = {};
    nullTexts.port = 80;
    ServerInfo emptyTexts = {};
    emptyTexts.port = 80;
    emptyTexts.address = "";
    emptyTexts.userName = "";
    emptyTexts.password = "";
    ServerInfo otherPort = emptyTexts;
    otherPort.port = 81;
    ServerInfo ignoredField = emptyTexts;
    ignoredField.serviceName = "not part of the key";

    IUnknown* keyed = findOrCreateInstance("NamedShare", &emptyTexts);
    ASSERT_NE(keyed, nullptr);
    EXPECT_NE(keyed, unkeyed);
    EXPECT_EQ(findOrCreateInstance("NamedShare", &nullTexts), keyed);
    EXPECT_EQ(findOrCreateInstance("NamedShare", &ignoredField), keyed);
    IUnknown* other = findOrCreateInstance("NamedShare", &otherPort);
    EXPECT_NE(other, keyed);
    EXPECT_EQ(getRefCount(keyed), 3);

    for (int i = 0; i < 3; ++i) {
        keyed->release();
    }
    IUnknown* again = findOrCreateInstance("NamedShare", &emptyTexts);
    EXPECT_EQ(getRefCount(again), 1) << "a released instance must not be found again";
    again->release();
    other->release();
    unkeyed->release();
    EXPECT_EQ(unkeyed->release(), 0);
    EXPECT_EQ(destroyedSinceStart(), 4);
}

TEST_F(ComponentObjects, NamedInstanceReleasedWhileAnotherThreadLooksItUp)
{
    registerComponentCreator("NamedRace", &createPlainWidget);
    constexpr int kRounds = 20000;
    auto churn = [] {
        for (int i = 0; i < kRounds; ++i) {
            IUnknown* object = findOrCreateInstance("NamedRace", nullptr);
            if (object == nullptr || getRefCount(object) < 1) {
                ADD_FAILURE() << "looked-up instance was already dead";
                return;
            }
            object->release();
        }
    };
    std::thread a(churn);
    std::thread b(churn);
    std::thread c(churn);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(CTestWidget::s_live.load(), m_liveAtStart);
}

TEST_F(ComponentObjects, NamedObjectsGoThroughTheirCreatorAndAreNeverShared)
{
    registerComponentCreator("NamedSingle", &createOtherWidget);
    IUnknown* first = createNamedObject("NamedSingle", nullptr);
    IUnknown* second = createNamedObject("NamedSingle", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(dynamic_cast<ITestWidget*>(first)->answer(), 2);
    EXPECT_EQ(first->release(), 0);
    EXPECT_EQ(second->release(), 0);

    registerComponentCreator("NamedNothing", &createNothing);
    EXPECT_EQ(createNamedObject("NamedNothing", nullptr), nullptr);
    EXPECT_EQ(findOrCreateInstance("NamedNothing", nullptr), nullptr);
    EXPECT_EQ(destroyedSinceStart(), 2);
}

TEST_F(ComponentObjects, RegisteringACreatorTwiceWarnsAndReplacesOnlyTheCreator)
{
    registerComponentCreator("NamedTwice", &createPlainWidget);
    IUnknown* before = findOrCreateInstance("NamedTwice", nullptr);
    {
        PrintCapture capture;
        registerComponentCreator("NamedTwice", &createOtherWidget);
        EXPECT_TRUE(capture.contains("registerComponentCreator creator for 'NamedTwice' already exist!\n"));
    }
    // The instance made before stays listed under the name.
    EXPECT_EQ(findOrCreateInstance("NamedTwice", nullptr), before);
    before->release();
    before->release();
    IUnknown* after = createNamedObject("NamedTwice", nullptr);
    EXPECT_EQ(dynamic_cast<ITestWidget*>(after)->answer(), 2);
    after->release();
}

// Dynamic creators -------------------------------------------------------------

TEST_F(ComponentObjects, DynamicCreatorComesFromTheNamedLibraryBesideTheProgram)
{
    IUnknown* object = findOrCreateInstance("KvDynTest", nullptr);
    ASSERT_NE(object, nullptr) << "KvDynTest.so should lie beside the test program";
    ITestWidget* widget = dynamic_cast<ITestWidget*>(object);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->answer(), 1234);
    EXPECT_EQ(object->release(), 0);
}

TEST_F(ComponentObjects, DynamicNamesAreCutTo31Characters)
{
    // "KvDynTestLongNameForTruncating" has 30 characters: the library file
    // name keeps only its '.', the function name only 25 of its characters.
    IUnknown* object = createNamedObject("KvDynTestLongNameForTruncating", nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(dynamic_cast<ITestWidget*>(object)->answer(), 5678);
    EXPECT_EQ(object->release(), 0);
}

TEST_F(ComponentObjects, MissingLibraryFailsQuietlyAndLeavesAnEntryForTheName)
{
    // A name of its own on every run: entries stay for the life of the process.
    static int run = 0;
    const std::string name = "KvDynAbsent" + std::to_string(++run);
    {
        PrintCapture capture;
        EXPECT_EQ(findOrCreateInstance(name.c_str(), nullptr), nullptr);
        EXPECT_EQ(capture.text(), "");
    }
    PrintCapture capture;
    registerComponentCreator(name.c_str(), &createPlainWidget);
    EXPECT_TRUE(capture.contains("registerComponentCreator creator for '" + name + "' already exist!\n"));
    IUnknown* object = createNamedObject(name.c_str(), nullptr);
    ASSERT_NE(object, nullptr);
    object->release();
}

TEST_F(ComponentObjects, LibraryWithoutTheCreatorFunctionIsReported)
{
    PrintCapture capture(Korvel::Infra::printLevelError);
    EXPECT_EQ(createNamedObject("KvDynNoProc", nullptr), nullptr);
    EXPECT_TRUE(capture.contains("getDynamicCreator get proc 'createKvDynNoProcObject' failed!\n"));
}

// Object table -------------------------------------------------------------------

class WidgetAnswerMatcher : public Detail::CObjectTable::IMatcher
{
public:
    explicit WidgetAnswerMatcher(int answer) : m_answer(answer) {}
    bool match(IUnknown* object) override
    {
        ITestWidget* widget = dynamic_cast<ITestWidget*>(object);
        return widget != nullptr && widget->answer() == m_answer;
    }

private:
    int m_answer;
};

TEST_F(ComponentObjects, TableObjectsAreFoundWithAReferenceAndLeaveOnTheirLastRelease)
{
    Detail::CObjectTable table;
    CTestWidget* one = new CTestWidget(1);
    CTestWidget* two = new CTestWidget(2);
    table.lock();
    table.addObject(one);
    table.addObject(two);
    EXPECT_EQ(getRefCount(one), 1);
    WidgetAnswerMatcher findTwo(2);
    EXPECT_EQ(table.findObject(findTwo), two);
    EXPECT_EQ(getRefCount(two), 2);
    WidgetAnswerMatcher findThree(3);
    EXPECT_EQ(table.findObject(findThree), nullptr);
    table.unlock();

    EXPECT_EQ(one->release(), 0);
    table.lock();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.get(0), two);
    table.unlock();
    two->release();
    two->release();
    table.lock();
    EXPECT_EQ(table.size(), 0u);
    table.unlock();
}

TEST_F(ComponentObjects, TableObjectIsNeverFoundAfterItsLastDecrement)
{
    Detail::CObjectTable table;
    WidgetAnswerMatcher matcher(9);
    for (int round = 0; round < 50; ++round) {
        CTestWidget* widget = new CTestWidget(9);
        table.lock();
        table.addObject(widget);
        table.unlock();
        std::thread finder([&] {
            for (;;) {
                table.lock();
                IUnknown* found = table.findObject(matcher);
                table.unlock();
                if (found == nullptr) {
                    return;
                }
                found->release();
            }
        });
        widget->release();
        finder.join();
    }
    EXPECT_EQ(destroyedSinceStart(), 50);
}

} // namespace
