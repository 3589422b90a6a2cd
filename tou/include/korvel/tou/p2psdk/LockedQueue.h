#pragma once

#include <deque>
#include <utility>

#include "korvel/infra/Mutex.h"

namespace Korvel::Tou {

// A first-in, first-out queue under its own lock: one thread queues what it
// received, another takes it.
template <class T> class TLockedQueue
{
public:
    void push(const T& item)
    {
        Infra::CMutexGuard guard(m_lock);
        m_items.push_back(item);
    }
    // Takes the oldest item; false when there is none.
    bool pop(T& out)
    {
        Infra::CMutexGuard guard(m_lock);
        if (m_items.empty()) {
            return false;
        }
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

private:
    Infra::CMutex m_lock;
    std::deque<T> m_items;
};

} // namespace Korvel::Tou
