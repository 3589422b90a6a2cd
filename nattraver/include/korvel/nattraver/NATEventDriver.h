#pragma once

#include "korvel/infra/Function.h"
#include "korvel/infra/Thread.h"

#include <cstdint>
#include <memory>

namespace Korvel::NATTraver {

class CEventProcList;

// The "Nat Event Driver" thread of one STUN client or ICE agent: every 10 ms
// it calls each attached procedure with the monotonic time and drops those
// that report they are finished. Procedures run on this thread with the
// driver's mutex held, so they must not destroy the component that owns it.
class CNATEventDriver : public Infra::CThread
{
public:
    // Takes the time in milliseconds; false detaches the procedure.
    typedef Infra::TFunction1<bool, uint64_t> EventProc;

    CNATEventDriver();
    ~CNATEventDriver() override;

    void attach(EventProc proc);
    // Starts the thread unless it already runs; true when it runs afterwards.
    bool start();
    // Stops the thread and waits until its body has returned.
    void stop();
    int eventCount();

protected:
    void threadProc() override;

private:
    std::unique_ptr<CEventProcList> m_procs;
};

} // namespace Korvel::NATTraver
