#include "korvel/nattraver/NATEventDriver.h"

#include "EventProcList.h"

#include "korvel/nattraver/Log.h"

#include "korvel/infra/Assert.h"
#include "korvel/infra/ThreadId.h"

namespace Korvel::NATTraver {

CNATEventDriver::CNATEventDriver()
    : Infra::CThread("Nat Event Driver", 64, 0, 0), m_procs(std::make_unique<CEventProcList>())
{
}

CNATEventDriver::~CNATEventDriver()
{
    // From one of its own procedures the destruction would free the list that
    // the running pass walks on return: end with a clear message instead.
    KORVEL_ASSERT_MSG(hasExited() || threadId() != Infra::currentThreadId(),
                      "a Nat Event Driver is destroyed by one of its own procedures");
    // The body walks the list: it must have left before the list goes.
    stop();
    m_procs->clear();
}

void CNATEventDriver::attach(EventProc proc)
{
    const int count = m_procs->attach(proc);
    KORVEL_NAT_LOG(logLevelInfo, "attach event, total event count[%d]\n", count);
}

bool CNATEventDriver::start()
{
    // A running driver is left alone: a second start is no mistake to warn of.
    if (keepRunning()) {
        return true;
    }
    return CreateThread() || keepRunning();
}

void CNATEventDriver::stop()
{
    // Components stop their driver and then destroy it, which stops it again:
    // stopping a stopped driver is quiet.
    stopAndWait();
}

int CNATEventDriver::eventCount()
{
    return m_procs->count();
}

void CNATEventDriver::threadProc()
{
    runEventLoop(*this, *m_procs);
}

} // namespace Korvel::NATTraver
