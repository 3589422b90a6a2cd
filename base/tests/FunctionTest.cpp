#include "korvel/infra/Function.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace Korvel::Infra;

namespace {

class Counter
{
public:
    int add(int value)
    {
        m_total += value;
        return m_total;
    }
    int twice(int value) const { return 2 * value + m_total; }
    int other(int value) { return -value; }
    void sum8(int a, int b, int c, int d, int e, int f, int g, int h)
    {
        m_total = a + b + c + d + e + f + g + h;
    }
    int total() const { return m_total; }

private:
    int m_total = 0;
};

int triple(int value)
{
    return 3 * value;
}

int negate(int value)
{
    return -value;
}

std::string joined(const std::string& a, std::string b)
{
    return a + "+" + b;
}

TFunction1<int, int> withKind(TFunction1<int, int> function, unsigned kind)
{
    function.setKind(kind);
    return function;
}

} // namespace

TEST(Function, CallsPlainMemberAndConstMemberFunctions)
{
    Counter counter;
    TFunction1<int, int> member(&Counter::add, &counter);
    EXPECT_EQ(member(5), 5);
    EXPECT_EQ(member(2), 7);
    const Counter& constCounter = counter;
    TFunction1<int, int> constMember(&Counter::twice, &constCounter);
    EXPECT_EQ(constMember(10), 27);
    TFunction1<int, int> plain(&triple);
    EXPECT_EQ(plain(4), 12);
    TFunction2<std::string, const std::string&, std::string> strings(&joined);
    EXPECT_EQ(strings("a", "b"), "a+b");
    TFunction8<void, int, int, int, int, int, int, int, int> eight(&Counter::sum8, &counter);
    eight(1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_EQ(counter.total(), 36);
    TFunction0<int> none([] { return 42; });
    EXPECT_EQ(none(), 42);

    TFunction1<int, int> copy = member;
    EXPECT_EQ(copy(1), 37);
    EXPECT_FALSE(copy.empty());
    copy.reset();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.typeName(), nullptr);
}

TEST(Function, EqualityFollowsKindCodeAndObject)
{
    Counter a;
    Counter b;
    using F = TFunction1<int, int>;
    struct Row
    {
        const char* what;
        F left;
        F right;
        bool equal;
    };
    const Row rows[] = {
        {"null plain and default", F(static_cast<int (*)(int)>(nullptr)), F(), true},
        {"same plain", F(&triple), F(&triple), true},
        {"other plain", F(&triple), F(&negate), false},
        {"same member, same object", F(&Counter::add, &a), F(&Counter::add, &a), true},
        {"same member, other object", F(&Counter::add, &a), F(&Counter::add, &b), false},
        {"other member, same object", F(&Counter::add, &a), F(&Counter::other, &a), false},
        {"member and plain", F(&Counter::add, &a), F(&triple), false},
        {"member and empty", F(&Counter::add, &a), F(), false},
        {"invalid kind 3, any code", withKind(F(&triple), 3), withKind(F(&Counter::add, &b), 3), true},
        {"invalid 3 and 4", withKind(F(&triple), 3), withKind(F(&triple), 4), false},
        {"kind 16 and 17", withKind(F(&Counter::add, &a), 16), withKind(F(&Counter::add, &a), 17), false},
        {"kind 16 and 16", withKind(F(&Counter::add, &a), 16), withKind(F(&Counter::add, &a), 16), true},
        {"kind 16, other object", withKind(F(&Counter::add, &a), 16), withKind(F(&Counter::add, &b), 16),
         false},
        {"kind 16 and invalid ~0", withKind(F(&Counter::add, &a), 16),
         withKind(F(&Counter::add, &a), 0xFFFFFFFF), true},
        {"kind 17 and member", withKind(F(&Counter::add, &a), 17), F(&Counter::add, &a), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.left == row.right, row.equal) << row.what;
        EXPECT_EQ(row.right == row.left, row.equal) << row.what;
        EXPECT_EQ(row.left != row.right, !row.equal) << row.what;
    }
}

TEST(Function, EmptyCallbackPrintsTheMessageAndReturnsADefaultResult)
{
    TFunction1<int, int> empty;
    testing::internal::CaptureStdout();
    const int result = empty(3);
    TFunction1<void, const char*> emptyVoid;
    emptyVoid("x");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "FUNCTION_FUNCTION::operator() invalid function type : 0, typeid : \n"
                   "FUNCTION_FUNCTION::operator() invalid function type : 0, typeid : \n");
}

TEST(Function, InvalidKindPrintsTheTypeAndStillCallsTheMember)
{
    Counter counter;
    TFunction1<int, int> function(&Counter::add, &counter);
    function.setKind(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(function(9), 9);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "FUNCTION_FUNCTION::operator() invalid function type : 3, typeid : " +
                       std::string(function.typeName()) + "\n");
    EXPECT_NE(std::string(function.typeName()).find("Counter const*"), std::string::npos);
}

TEST(Function, ThreadSpecificKindIsNotedForTheCallingThreadOnly)
{
    Counter counter;
    TFunction1<int, int> function(&Counter::add, &counter);
    function.setKind(20);
    testing::internal::CaptureStdout();
    EXPECT_EQ(function(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lastFunctionKind(), 20u);
    unsigned otherThread = 1;
    std::thread([&] { otherThread = lastFunctionKind(); }).join();
    EXPECT_EQ(otherThread, 0u);
}
