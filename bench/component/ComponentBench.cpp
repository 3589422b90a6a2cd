#include "korvel/component/ComPtr.h"
#include "korvel/component/ComponentFactory.h"
#include "korvel/component/Unknown.h"
#include "korvel/infra/ModuleVersion.h"

#include <benchmark/benchmark.h>

using namespace Korvel::Component;

namespace {

class IBenchObject : public IUnknown
{
public:
    static const char* interfaceId() { return "BenchObject"; }

    class IFactory : public IFactoryUnknown
    {
    public:
        virtual IBenchObject* create() = 0;
    };
};

class CBenchObject : public IBenchObject
{
public:
    void destroy() override { delete this; }
    Korvel::Infra::CModuleVersion version() override
    {
        return Korvel::Infra::CModuleVersion("BenchObject", 1, 0, 0, "0", "Jun 21 2016");
    }

    class CFactory : public IBenchObject::IFactory
    {
    public:
        CFactory() { enrollFactory(IBenchObject::interfaceId()); }
        ~CFactory() override { withdrawFactory(IBenchObject::interfaceId()); }
        const char* className() override { return "Local"; }
        IBenchObject* create() override { return new CBenchObject; }
    };
};

CBenchObject::CFactory& benchFactory()
{
    static CBenchObject::CFactory factory;
    return factory;
}

IUnknown* createBenchObject(const ServerInfo*)
{
    return new CBenchObject;
}

TComPtr<IBenchObject>& sharedHolder()
{
    static TComPtr<IBenchObject> holder(new CBenchObject);
    return holder;
}

void HolderCopy(benchmark::State& state)
{
    TComPtr<IBenchObject>& shared = sharedHolder();
    for (auto _ : state) {
        TComPtr<IBenchObject> copy(shared);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(HolderCopy)->ThreadRange(1, 4);

void CreateLocalComponent(benchmark::State& state)
{
    benchFactory();
    for (auto _ : state) {
        TComPtr<IBenchObject> object = createComponent<IBenchObject>(ClassID{"Local"}, localServerInfo);
        benchmark::DoNotOptimize(object.get());
    }
}
BENCHMARK(CreateLocalComponent);

void NamedInstanceLookup(benchmark::State& state)
{
    static const bool registered = registerComponentCreator("BenchNamed", &createBenchObject);
    benchmark::DoNotOptimize(registered);
    IUnknown* kept = findOrCreateInstance("BenchNamed", nullptr);
    for (auto _ : state) {
        IUnknown* found = findOrCreateInstance("BenchNamed", nullptr);
        found->release();
    }
    kept->release();
}
BENCHMARK(NamedInstanceLookup)->ThreadRange(1, 4);

} // namespace

BENCHMARK_MAIN();
