#include "korvel/tou/ptcp/DeferredCalls.h"

namespace Korvel::Tou {

using Infra::CMutexGuard;

void CDeferredCalls::add(const Call& call)
{
    CMutexGuard guard(m_mutex);
    m_calls.push_back(call);
}

void CDeferredCalls::runAll()
{
    std::vector<Call> calls;
    {
        CMutexGuard guard(m_mutex);
        calls.swap(m_calls);
    }
    for (Call& call : calls) {
        call();
    }
}

} // namespace Korvel::Tou
