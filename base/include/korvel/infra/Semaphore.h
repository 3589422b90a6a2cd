#pragma once

namespace Korvel::Infra {

// A counting semaphore (maximum count 0x7FFFFFFF). Results: 0 ok, -1 failure.
class CSemaphore
{
public:
    explicit CSemaphore(int initial = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // Waits without limit for a unit.
    int pend();
    // Waits at most ms milliseconds; -1 on time-out.
    int pend(unsigned int ms);
    // Takes a unit without waiting; -1 when the count is 0.
    int tryPend();
    // Adds a unit, waking one waiter; -1 when the count is at the maximum.
    int post();

private:
    struct Internal;
    Internal* m_internal;
};

} // namespace Korvel::Infra
