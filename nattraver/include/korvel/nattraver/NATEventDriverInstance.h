#pragma once

#include "korvel/nattraver/NATEventDriver.h"

#include "korvel/infra/Thread.h"

#include <memory>

namespace Korvel::NATTraver {

class CEventProcList;

// A process-wide driver with the same loop ("Nat Event Driver Instance"),
// started when first asked for and running until the process ends.
class CNATEventDriverInstance : public Infra::CThread
{
public:
    typedef CNATEventDriver::EventProc EventProc;

    static CNATEventDriverInstance* instance();

    void attach(EventProc proc);
    int eventCount();

protected:
    void threadProc() override;

private:
    CNATEventDriverInstance();
    ~CNATEventDriverInstance() override;

    std::unique_ptr<CEventProcList> m_procs;
};

} // namespace Korvel::NATTraver
