#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ReadWriteMutex.h"
#include "korvel/infra/ReentrantMutex.h"
#include "korvel/infra/Time.h"
#include "korvel/memory/SharedPtr.h"

#include <benchmark/benchmark.h>

using namespace Korvel::Infra;

namespace {

struct Target
{
    int add(int value)
    {
        total += value;
        return total;
    }
    int total = 0;
};

void MonotonicMilliseconds(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(monotonicMilliseconds());
    }
}
BENCHMARK(MonotonicMilliseconds)->ThreadRange(1, 4);

void MonotonicMicroseconds(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(monotonicMicroseconds());
    }
}
BENCHMARK(MonotonicMicroseconds);

void FilteredPrint(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(printDebug("value %d\n", 1));
    }
}
BENCHMARK(FilteredPrint);

void LocalNow(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(CTime::localNow());
    }
}
BENCHMARK(LocalNow);

void MutexGuard(benchmark::State& state)
{
    static CMutex mutex;
    for (auto _ : state) {
        CMutexGuard guard(mutex);
    }
}
BENCHMARK(MutexGuard)->ThreadRange(1, 4);

void ReentrantGuard(benchmark::State& state)
{
    static CReentrantMutex mutex;
    for (auto _ : state) {
        CReentrantMutexGuard guard(mutex);
    }
}
BENCHMARK(ReentrantGuard);

void ReadGuardDefault(benchmark::State& state)
{
    static CReadWriteMutex lock(priorityDefault);
    for (auto _ : state) {
        CReadGuard guard(lock);
    }
}
BENCHMARK(ReadGuardDefault)->ThreadRange(1, 4);

void ReadGuardWriteFirst(benchmark::State& state)
{
    static CReadWriteMutex lock(priorityWrite);
    for (auto _ : state) {
        CReadGuard guard(lock);
    }
}
BENCHMARK(ReadGuardWriteFirst)->ThreadRange(1, 4);

void MemberCallback(benchmark::State& state)
{
    Target target;
    const TFunction1<int, int> callback(&Target::add, &target);
    for (auto _ : state) {
        benchmark::DoNotOptimize(callback(1));
    }
}
BENCHMARK(MemberCallback);

void SharedPtrCopy(benchmark::State& state)
{
    static Korvel::Memory::TSharedPtr<int> shared(new int(1));
    for (auto _ : state) {
        Korvel::Memory::TSharedPtr<int> copy(shared);
        benchmark::DoNotOptimize(copy.use_count());
    }
}
BENCHMARK(SharedPtrCopy)->ThreadRange(1, 4);

} // namespace

BENCHMARK_MAIN();
