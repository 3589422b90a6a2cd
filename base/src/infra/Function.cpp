#include "korvel/infra/Function.h"
#include "korvel/infra/ThreadSlot.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

namespace Korvel::Infra {

namespace {

CThreadSlot& functionKindSlot()
{
    // Never destroyed: callbacks run on threads that outlive static destruction.
    static CThreadSlot* const slot = new CThreadSlot;
    return *slot;
}

} // namespace

void noteFunctionKind(unsigned kind)
{
    functionKindSlot().set(reinterpret_cast<const void*>(static_cast<uintptr_t>(kind)));
}

unsigned lastFunctionKind()
{
    void* value = nullptr;
    if (!functionKindSlot().get(&value)) {
        return 0;
    }
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(value));
}

namespace Detail {

void reportInvalidFunctionKind(unsigned kind, const char* typeName)
{
    std::printf("FUNCTION_FUNCTION::operator() invalid function type : %u, typeid : %s\n", kind,
                typeName != nullptr ? typeName : "");
    std::fflush(stdout);
}

const char* readableTypeName(const std::type_info& info)
{
    int status = 0;
    // Kept for the life of the process: each type asks once and keeps the pointer.
    char* demangled = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        return demangled;
    }
    std::free(demangled);
    return info.name();
}

} // namespace Detail

} // namespace Korvel::Infra
