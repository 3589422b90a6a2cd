#include "korvel/nattraver/NATEventDriverInstance.h"

#include "EventProcList.h"

#include "korvel/nattraver/Log.h"

#include "korvel/infra/Mutex.h"

#include <atomic>

namespace Korvel::NATTraver {

namespace {

// Built on first use and never destroyed: the singleton's thread runs until
// the process ends and must not meet a destroyed lock at exit.
Infra::CMutex& instanceMutex()
{
    static Infra::CMutex& mutex = *new Infra::CMutex;
    return mutex;
}

std::atomic<CNATEventDriverInstance*> g_instance{nullptr};

} // namespace

CNATEventDriverInstance* CNATEventDriverInstance::instance()
{
    CNATEventDriverInstance* current = g_instance.load(std::memory_order_acquire);
    if (current == nullptr) {
        Infra::CMutexGuard guard(instanceMutex());
        current = g_instance.load(std::memory_order_relaxed);
        if (current == nullptr) {
            current = new CNATEventDriverInstance;
            g_instance.store(current, std::memory_order_release);
        }
    }
    return current;
}

CNATEventDriverInstance::CNATEventDriverInstance()
    : Infra::CThread("Nat Event Driver Instance", 64, 0, 0), m_procs(std::make_unique<CEventProcList>())
{
    CreateThread();
}

CNATEventDriverInstance::~CNATEventDriverInstance()
{
    DestroyThread();
}

void CNATEventDriverInstance::attach(EventProc proc)
{
    const int count = m_procs->attach(proc);
    KORVEL_NAT_LOG(logLevelInfo, "attach event, total event count[%d]\n", count);
}

int CNATEventDriverInstance::eventCount()
{
    return m_procs->count();
}

void CNATEventDriverInstance::threadProc()
{
    runEventLoop(*this, *m_procs);
}

} // namespace Korvel::NATTraver
