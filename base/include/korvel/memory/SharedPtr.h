#pragma once

#include "korvel/infra/Assert.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace Korvel::Memory {

namespace Detail {

// The count block shared by every copy of one TSharedPtr.
class sp_counted_base
{
public:
    sp_counted_base() = default;
    virtual ~sp_counted_base() = default;
    sp_counted_base(const sp_counted_base&) = delete;
    sp_counted_base& operator=(const sp_counted_base&) = delete;

    // Releases the owned object.
    virtual void dispose() = 0;
    // Deletes the count block itself.
    virtual void destroy() { delete this; }
    // The deleter when it is of the asked type, else null.
    virtual void* get_deleter(const std::type_info& type) = 0;

    void add_ref() { m_useCount.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        // acq_rel: the thread that drops the last reference sees every write
        // the other holders made before they dropped theirs.
        if (m_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            dispose();
            destroy();
        }
    }
    int32_t use_count() const { return m_useCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_useCount{1};
};

template <class T> class sp_counted_impl_p : public sp_counted_base
{
public:
    explicit sp_counted_impl_p(T* p) : m_px(p) {}
    void dispose() override { delete m_px; }
    void* get_deleter(const std::type_info&) override { return nullptr; }

private:
    T* m_px;
};

template <class P, class D> class sp_counted_impl_pd : public sp_counted_base
{
public:
    sp_counted_impl_pd(P p, D d) : m_ptr(p), m_deleter(d) {}
    void dispose() override { m_deleter(m_ptr); }
    void* get_deleter(const std::type_info& type) override
    {
        return type == typeid(D) ? static_cast<void*>(&m_deleter) : nullptr;
    }

private:
    P m_ptr;
    D m_deleter;
};

} // namespace Detail

// Shared ownership with an atomic use count and an optional deleter. Copies may
// be made and dropped on different threads at once; one TSharedPtr object is
// not itself guarded (two threads must not assign to the same one at once).
// Access (get, ->, *) to an empty pointer is an assertion failure: test a
// pointer that may be empty with operator! or operator bool first.
template <class T> class TSharedPtr
{
public:
    TSharedPtr() = default;

    // Owns p (a null p still gets a count block).
    template <class Y> explicit TSharedPtr(Y* p) : m_px(p)
    {
        try {
            m_pn = new Detail::sp_counted_impl_p<Y>(p);
        } catch (...) {
            delete p;
            throw;
        }
    }

    // A null pointer of T: a count block that owns nothing.
    explicit TSharedPtr(std::nullptr_t) : TSharedPtr(static_cast<T*>(nullptr)) {}

    // Owns p and releases it with d(p).
    template <class P, class D> TSharedPtr(P* p, D d) : m_px(p)
    {
        try {
            m_pn = new Detail::sp_counted_impl_pd<P*, D>(p, d);
        } catch (...) {
            d(p);
            throw;
        }
    }

    TSharedPtr(const TSharedPtr& other) : m_px(other.m_px), m_pn(other.m_pn)
    {
        if (m_pn != nullptr) {
            m_pn->add_ref();
        }
    }

    template <class Y> TSharedPtr(const TSharedPtr<Y>& other) : m_px(other.m_px), m_pn(other.m_pn)
    {
        if (m_pn != nullptr) {
            m_pn->add_ref();
        }
    }

    // Shares other's count block while pointing at p (for casts).
    template <class Y> TSharedPtr(const TSharedPtr<Y>& other, T* p) : m_px(p), m_pn(other.m_pn)
    {
        if (m_pn != nullptr) {
            m_pn->add_ref();
        }
    }

    ~TSharedPtr() { release(); }

    TSharedPtr& operator=(const TSharedPtr& other)
    {
        assign(other.m_px, other.m_pn);
        return *this;
    }

    template <class Y> TSharedPtr& operator=(const TSharedPtr<Y>& other)
    {
        assign(other.m_px, other.m_pn);
        return *this;
    }

    void reset()
    {
        release();
        m_px = nullptr;
        m_pn = nullptr;
    }

    template <class Y> void reset(Y* p)
    {
        const T* px = m_px;
        KORVEL_ASSERT(p == 0 || p != px);
        TSharedPtr(p).swap(*this);
    }

    template <class P, class D> void reset(P* p, D d)
    {
        const T* px = m_px;
        KORVEL_ASSERT(p == 0 || p != px);
        TSharedPtr(p, d).swap(*this);
    }

    T* get() const
    {
        T* px = m_px;
        KORVEL_ASSERT(px != 0);
        return px;
    }
    T* operator->() const
    {
        T* px = m_px;
        KORVEL_ASSERT(px != 0);
        return px;
    }
    T& operator*() const
    {
        T* px = m_px;
        KORVEL_ASSERT(px != 0);
        return *px;
    }

    bool operator!() const { return m_px == nullptr; }
    bool operator==(std::nullptr_t) const { return m_px == nullptr; }
    explicit operator bool() const { return m_px != nullptr; }

    // 0 for an empty pointer.
    int use_count() const { return m_pn != nullptr ? m_pn->use_count() : 0; }
    bool unique() const { return use_count() == 1; }

    void swap(TSharedPtr& other)
    {
        T* px = m_px;
        m_px = other.m_px;
        other.m_px = px;
        Detail::sp_counted_base* pn = m_pn;
        m_pn = other.m_pn;
        other.m_pn = pn;
    }

    // The deleter of type D, or null.
    template <class D> D* get_deleter() const
    {
        return m_pn != nullptr ? static_cast<D*>(m_pn->get_deleter(typeid(D))) : nullptr;
    }

    // The held pointer without the empty-pointer assertion, for comparisons.
    T* rawPointer() const { return m_px; }

    template <class Y> bool operator==(const TSharedPtr<Y>& other) const
    {
        return m_px == other.rawPointer();
    }
    template <class Y> bool operator!=(const TSharedPtr<Y>& other) const
    {
        return m_px != other.rawPointer();
    }
    template <class Y> bool operator<(const TSharedPtr<Y>& other) const { return m_pn < other.m_pn; }

private:
    template <class Y> friend class TSharedPtr;

    void assign(T* px, Detail::sp_counted_base* pn)
    {
        if (pn == m_pn) {
            m_px = px;
            return;
        }
        if (pn != nullptr) {
            pn->add_ref();
        }
        release();
        m_px = px;
        m_pn = pn;
    }

    void release()
    {
        if (m_pn != nullptr) {
            m_pn->release();
        }
    }

    T* m_px = nullptr;
    Detail::sp_counted_base* m_pn = nullptr;
};

template <class T, class U> TSharedPtr<T> static_pointer_cast(const TSharedPtr<U>& p)
{
    return TSharedPtr<T>(p, static_cast<T*>(p.rawPointer()));
}

template <class T, class U> TSharedPtr<T> dynamic_pointer_cast(const TSharedPtr<U>& p)
{
    T* cast = dynamic_cast<T*>(p.rawPointer());
    return cast != nullptr ? TSharedPtr<T>(p, cast) : TSharedPtr<T>();
}

} // namespace Korvel::Memory
