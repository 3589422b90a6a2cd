#pragma once

#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Korvel::Infra {

// Kinds of a callback object.
enum FunctionKind : unsigned
{
    functionEmpty = 0,
    functionMember = 1,
    functionPlain = 2,
    functionInvalid = 0xFFFFFFFFu, // as are 3 to 15
    functionThreadSpecific = 16,   // 16 and up: reserved, noted in the calling thread's slot
};

// The kind of the thread-specific callback the calling thread last invoked
// (0 when none).
void noteFunctionKind(unsigned kind);
unsigned lastFunctionKind();

namespace Detail {

// Prints the invalid-kind message to standard output (not through the logger).
void reportInvalidFunctionKind(unsigned kind, const char* typeName);
// The readable name of a type from its type information; kept for the process.
const char* readableTypeName(const std::type_info& info);

template <class C> const char* typeNameOf()
{
    static const char* const name = readableTypeName(typeid(const C*));
    return name;
}

template <class R> R defaultResult()
{
    if constexpr (!std::is_void_v<R>) {
        return R();
    }
}

class AnyClass;

} // namespace Detail

// The libraries' copyable callback: a plain function, or a member function
// (const or not) on an object. Owns nothing: the object must outlive every
// copy that may still be called. TFunction0 .. TFunction8 name it by arity.
template <class R, class... A> class TFunction
{
    // Large enough for a member-function pointer of any class under this ABI.
    using CodeBytes = unsigned char[sizeof(R(Detail::AnyClass::*)(A...))];
    using Invoker = R (*)(const unsigned char* code, void* object, A&&... args);

public:
    TFunction() { std::memset(m_code, 0, sizeof m_code); }

    TFunction(R (*function)(A...))
    {
        std::memset(m_code, 0, sizeof m_code);
        if (function != nullptr) {
            std::memcpy(m_code, &function, sizeof function);
            m_kind = functionPlain;
            m_invoker = &invokePlain;
        }
    }

    template <class C, class O> TFunction(R (C::*function)(A...), O* object)
    {
        static_assert(std::is_base_of_v<C, O>, "the object must be of the member function's class");
        setMember<C, R (C::*)(A...)>(function, static_cast<C*>(object));
    }

    template <class C, class O> TFunction(R (C::*function)(A...) const, const O* object)
    {
        static_assert(std::is_base_of_v<C, O>, "the object must be of the member function's class");
        setMember<const C, R (C::*)(A...) const>(function, const_cast<C*>(static_cast<const C*>(object)));
    }

    bool empty() const { return m_kind == functionEmpty; }

    void reset()
    {
        std::memset(m_code, 0, sizeof m_code);
        m_object = nullptr;
        m_kind = functionEmpty;
        m_typeName = nullptr;
        m_invoker = nullptr;
    }

    R operator()(A... args) const
    {
        if (m_kind == functionMember || m_kind == functionPlain) {
            return m_invoker(m_code, m_object, std::forward<A>(args)...);
        }
        if (m_kind >= functionThreadSpecific && m_kind != functionInvalid) {
            noteFunctionKind(m_kind);
        } else {
            Detail::reportInvalidFunctionKind(m_kind, m_typeName);
        }
        // An empty callback has nothing to call: the message above is its only
        // effect. One of another kind still runs its code when it has any.
        if (m_kind == functionEmpty || m_invoker == nullptr) {
            return Detail::defaultResult<R>();
        }
        return m_invoker(m_code, m_object, std::forward<A>(args)...);
    }

    bool operator==(const TFunction& other) const
    {
        if (m_kind < functionThreadSpecific || other.m_kind < functionThreadSpecific) {
            if (m_kind != other.m_kind) {
                return false;
            }
            if (m_kind == functionMember) {
                return sameCode(other) && m_object == other.m_object;
            }
            if (m_kind == functionPlain) {
                return sameCode(other);
            }
            return true;
        }
        if (m_kind != functionInvalid && other.m_kind != functionInvalid && m_kind != other.m_kind) {
            return false;
        }
        return sameCode(other) && m_object == other.m_object;
    }
    bool operator!=(const TFunction& other) const { return !(*this == other); }

    unsigned kind() const { return m_kind; }
    // Diagnostics and tests only: no callback of this system carries another
    // kind than empty, member or plain.
    void setKind(unsigned kind) { m_kind = kind; }
    const char* typeName() const { return m_typeName; }

private:
    template <class C, class M> void setMember(M function, C* object)
    {
        std::memset(m_code, 0, sizeof m_code);
        static_assert(sizeof(M) <= sizeof(CodeBytes), "member-function pointer does not fit");
        if (function == nullptr) {
            return;
        }
        std::memcpy(m_code, &function, sizeof function);
        m_object = const_cast<void*>(static_cast<const void*>(object));
        m_kind = functionMember;
        m_typeName = Detail::typeNameOf<std::remove_const_t<C>>();
        m_invoker = &invokeMember<C, M>;
    }

    static R invokePlain(const unsigned char* code, void*, A&&... args)
    {
        R (*function)(A...);
        std::memcpy(&function, code, sizeof function);
        return function(std::forward<A>(args)...);
    }

    template <class C, class M> static R invokeMember(const unsigned char* code, void* object, A&&... args)
    {
        M function;
        std::memcpy(&function, code, sizeof function);
        return (static_cast<C*>(object)->*function)(std::forward<A>(args)...);
    }

    bool sameCode(const TFunction& other) const
    {
        return std::memcmp(m_code, other.m_code, sizeof m_code) == 0;
    }

    CodeBytes m_code;
    void* m_object = nullptr;
    unsigned m_kind = functionEmpty;
    const char* m_typeName = nullptr;
    Invoker m_invoker = nullptr;
};

template <class R> using TFunction0 = TFunction<R>;
template <class R, class A1> using TFunction1 = TFunction<R, A1>;
template <class R, class A1, class A2> using TFunction2 = TFunction<R, A1, A2>;
template <class R, class A1, class A2, class A3> using TFunction3 = TFunction<R, A1, A2, A3>;
template <class R, class A1, class A2, class A3, class A4> using TFunction4 = TFunction<R, A1, A2, A3, A4>;
template <class R, class A1, class A2, class A3, class A4, class A5>
using TFunction5 = TFunction<R, A1, A2, A3, A4, A5>;
template <class R, class A1, class A2, class A3, class A4, class A5, class A6>
using TFunction6 = TFunction<R, A1, A2, A3, A4, A5, A6>;
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7>
using TFunction7 = TFunction<R, A1, A2, A3, A4, A5, A6, A7>;
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8>
using TFunction8 = TFunction<R, A1, A2, A3, A4, A5, A6, A7, A8>;

} // namespace Korvel::Infra
