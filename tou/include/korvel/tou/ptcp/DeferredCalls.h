#pragma once

#include <vector>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"

namespace Korvel::Tou {

// Calls handed to a thread for a point where none of the work it dispatches
// is on its stack: an object closed from inside its own callback is deleted
// there, after the callback has returned.
class CDeferredCalls
{
public:
    typedef Infra::TFunction0<void> Call;

    void add(const Call& call);
    // Runs, once each, the calls added before it began.
    void runAll();

private:
    std::vector<Call> m_calls;
    Infra::CMutex m_mutex;
};

} // namespace Korvel::Tou
