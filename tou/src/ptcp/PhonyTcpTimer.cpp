#include "korvel/tou/ptcp/PhonyTcpTimer.h"

#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"
#include "PtcpLog.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;

namespace {

Infra::CMutex& timerSingletonMutex()
{
    static Infra::CMutex* mutex = new Infra::CMutex();
    return *mutex;
}

CPhonyTcpTimer* g_timer = nullptr;

} // namespace

CPhonyTcpTimer* CPhonyTcpTimer::instance()
{
    CPhonyTcpTimer* timer = __atomic_load_n(&g_timer, __ATOMIC_ACQUIRE);
    if (timer) {
        return timer;
    }
    CMutexGuard guard(timerSingletonMutex());
    if (!g_timer) {
        timer = new CPhonyTcpTimer();
        timer->CreateThread();
        __atomic_store_n(&g_timer, timer, __ATOMIC_RELEASE);
    }
    return g_timer;
}

CPhonyTcpTimer::CPhonyTcpTimer() : CThread("Phony Tcp Timer", 64, 0, 0), m_active(0), m_runningThread(-1) {}

CPhonyTcpTimer::~CPhonyTcpTimer()
{
    DestroyThread();
}

bool CPhonyTcpTimer::add(const Proc& proc)
{
    CMutexGuard guard(m_outerMutex);
    int result = addSlot(proc, positionFirstFree);
    if (result < 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d timer add failed:%d, active:%d\n", __FILE__, __LINE__, result, m_active);
    }
    return result > 0;
}

bool CPhonyTcpTimer::remove(const Proc& proc)
{
    CMutexGuard guard(m_outerMutex);
    return removeSlot(proc, false) >= 0;
}

bool CPhonyTcpTimer::removeAndWait(const Proc& proc)
{
    return removeSlot(proc, true) >= 0;
}

int CPhonyTcpTimer::addSlot(const Proc& proc, int position)
{
    if (proc.empty()) {
        return addEmpty;
    }
    if (proc.kind() == Infra::functionInvalid) {
        return addInvalid;
    }
    CMutexGuard guard(m_tableMutex);
    int firstFree = -1;
    int lastFree = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (m_slots[i].active == 1) {
            if (m_slots[i].proc == proc) {
                return addDuplicate;
            }
        } else {
            if (firstFree < 0) {
                firstFree = i;
            }
            lastFree = i;
        }
    }
    if (firstFree < 0) {
        return addFull;
    }
    int index = firstFree;
    if (position == positionLast) {
        for (int i = lastFree; i < kSlots - 1; ++i) {
            m_slots[i] = m_slots[i + 1];
        }
        index = kSlots - 1;
    } else if (position == positionFirst) {
        for (int i = firstFree; i > 0; --i) {
            m_slots[i] = m_slots[i - 1];
        }
        index = 0;
    }
    m_slots[index].proc = proc;
    m_slots[index].active = 1;
    m_slots[index].running = 0;
    m_slots[index].duration = 0;
    return ++m_active;
}

int CPhonyTcpTimer::removeSlot(const Proc& proc, bool wait)
{
    if (proc.empty()) {
        return addEmpty;
    }
    CMutexGuard guard(m_tableMutex);
    bool removed = false;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = m_slots[i];
        if (slot.active != 1 || !(slot.proc == proc)) {
            continue;
        }
        slot.active = 0;
        --m_active;
        removed = true;
        if (wait && m_runningThread != Infra::currentThreadId()) {
            while (slot.running != 0) {
                m_tableMutex.leave();
                Infra::CThread::sleep(kTickMs);
                m_tableMutex.enter();
            }
        }
        if (proc.kind() != Infra::functionInvalid) {
            break;
        }
    }
    return removed ? m_active : -1;
}

int CPhonyTcpTimer::activeCount()
{
    CMutexGuard guard(m_tableMutex);
    return m_active;
}

uint32_t CPhonyTcpTimer::lastDuration(const Proc& proc)
{
    CMutexGuard guard(m_tableMutex);
    for (const Slot& slot : m_slots) {
        if (slot.active == 1 && slot.proc == proc) {
            return slot.duration;
        }
    }
    return 0;
}

void CPhonyTcpTimer::deferDelete(const CDeferredCalls::Call& deletion)
{
    m_deferred.add(deletion);
}

bool CPhonyTcpTimer::isTimerThread() const
{
    return threadId() == Infra::currentThreadId();
}

void CPhonyTcpTimer::runTable(uint64_t now)
{
    CMutexGuard guard(m_tableMutex);
    m_runningThread = Infra::currentThreadId();
    for (int i = 0; i < kSlots; ++i) {
        if (m_slots[i].active != 1) {
            continue;
        }
        Proc proc = m_slots[i].proc;
        ++m_slots[i].running;
        m_tableMutex.leave();
        uint64_t start = Infra::monotonicMicroseconds();
        proc(now);
        uint64_t end = Infra::monotonicMicroseconds();
        m_tableMutex.enter();
        m_slots[i].duration = end >= start ? uint32_t(end - start) : 1;
        --m_slots[i].running;
    }
}

void CPhonyTcpTimer::threadProc()
{
    while (keepRunning()) {
        {
            CMutexGuard guard(m_outerMutex);
            m_deferred.runAll();
            runTable(Infra::monotonicMilliseconds());
        }
        Infra::CThread::sleep(kTickMs);
    }
}

} // namespace Korvel::Tou
