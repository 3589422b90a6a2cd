#pragma once

namespace Korvel::Infra {

// One thread-local storage slot: a pointer-sized value per thread, null in
// every thread until that thread stores one.
class CThreadSlot
{
public:
    CThreadSlot();
    ~CThreadSlot();
    CThreadSlot(const CThreadSlot&) = delete;
    CThreadSlot& operator=(const CThreadSlot&) = delete;

    // False when the system refused to allocate the slot.
    bool valid() const;
    // Stores the value for the calling thread; false when the slot is invalid
    // or the store fails.
    bool set(const void* value);
    // Writes the calling thread's value to *out; false, and *out untouched,
    // when the slot is invalid.
    bool get(void** out) const;

private:
    struct Internal;
    Internal* m_internal;
};

} // namespace Korvel::Infra
