#include "korvel/memory/SharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Korvel::Memory::TSharedPtr;

namespace {

struct Tracked
{
    explicit Tracked(std::atomic<int>& disposals) : m_disposals(disposals) {}
    virtual ~Tracked() { ++m_disposals; }
    int value = 7;
    std::atomic<int>& m_disposals;
};

struct Derived : Tracked
{
    using Tracked::Tracked;
};

struct CountingDeleter
{
    int* calls;
    void* last;
    void operator()(int* p)
    {
        ++*calls;
        last = p;
        delete p;
    }
};

} // namespace

TEST(SharedPtr, CopiesShareOneCountAndTheLastDropDisposes)
{
    std::atomic<int> disposals{0};
    {
        TSharedPtr<Tracked> first(new Tracked(disposals));
        EXPECT_EQ(first.use_count(), 1);
        TSharedPtr<Tracked> second(first);
        TSharedPtr<Tracked> third;
        third = second;
        EXPECT_EQ(first.use_count(), 3);
        third = third;
        second = first;
        EXPECT_EQ(first.use_count(), 3) << "assignment within one count block changes nothing";
        EXPECT_EQ(third->value, 7);
        EXPECT_EQ((*second).value, 7);
        EXPECT_EQ(first.get(), third.get());
        third.reset();
        EXPECT_TRUE(!third);
        EXPECT_EQ(first.use_count(), 2);
        EXPECT_EQ(disposals.load(), 0);
    }
    EXPECT_EQ(disposals.load(), 1);
}

TEST(SharedPtr, NullPointerHasACountBlockAndDisposesNothing)
{
    TSharedPtr<int> null(static_cast<int*>(nullptr));
    EXPECT_EQ(null.use_count(), 1);
    EXPECT_TRUE(!null);
    EXPECT_FALSE(static_cast<bool>(null));
    TSharedPtr<int> empty;
    EXPECT_EQ(empty.use_count(), 0);
    EXPECT_TRUE(!empty);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_TRUE(nullptr == null);
    EXPECT_FALSE(TSharedPtr<int>(new int(1)) == nullptr);
}

TEST(SharedPtr, DeleterReceivesThePointerOnce)
{
    int calls = 0;
    int* raw = new int(5);
    {
        TSharedPtr<int> p(raw, CountingDeleter{&calls, nullptr});
        TSharedPtr<int> copy = p;
        ASSERT_NE(p.get_deleter<CountingDeleter>(), nullptr);
        EXPECT_EQ(p.get_deleter<int>(), nullptr);
    }
    EXPECT_EQ(calls, 1);
}

TEST(SharedPtr, ResetReplacesTheObjectAndConvertsToBase)
{
    std::atomic<int> disposals{0};
    TSharedPtr<Tracked> p(new Tracked(disposals));
    p.reset(new Derived(disposals));
    EXPECT_EQ(disposals.load(), 1);
    TSharedPtr<Derived> derived(new Derived(disposals));
    TSharedPtr<Tracked> base = derived;
    EXPECT_EQ(derived.use_count(), 2);
    TSharedPtr<Derived> back = Korvel::Memory::dynamic_pointer_cast<Derived>(base);
    EXPECT_EQ(back.use_count(), 3);
    EXPECT_TRUE(back == derived);
    base.reset();
    back.reset();
    derived.reset();
    EXPECT_EQ(disposals.load(), 2);
    p.reset();
    EXPECT_EQ(disposals.load(), 3);
}

TEST(SharedPtr, CopiesOnManyThreadsDisposeExactlyOnce)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> disposals{0};
        std::vector<std::thread> threads;
        {
            TSharedPtr<Tracked> shared(new Tracked(disposals));
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([copy = shared] {
                    for (int i = 0; i < 2000; ++i) {
                        TSharedPtr<Tracked> local(copy);
                        TSharedPtr<Tracked> another;
                        another = local;
                    }
                });
            }
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(disposals.load(), 1);
    }
}

TEST(SharedPtrDeathTest, AccessToAnEmptyPointerEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TSharedPtr<int> empty;
    EXPECT_DEATH((void)*empty, "assertion \\(px != 0\\) failed");
    int* raw = new int(1);
    TSharedPtr<int> held(raw);
    EXPECT_DEATH(held.reset(raw), "assertion \\(p == 0 \\|\\| p != px\\) failed");
}
