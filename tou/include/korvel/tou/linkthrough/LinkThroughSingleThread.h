#pragma once

#include <list>

#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"
#include "korvel/memory/SharedPtr.h"

namespace Korvel::Tou {

class CLinkThroughClientImpl;

// The one thread that steps every pending link-through of the process, each
// every 10 ms. The list lock is held only to copy or change the list: no
// step, and no destructor of an impl, runs under it.
class CLinkThroughSingleThread : public Infra::CThread
{
public:
    static constexpr unsigned kStepMs = 10;

    // Built and started on the first call.
    static CLinkThroughSingleThread* instance();

    void addClient(const Memory::TSharedPtr<CLinkThroughClientImpl>& client);
    // Takes the first entry holding the same impl off; none, no effect.
    void removeClient(const Memory::TSharedPtr<CLinkThroughClientImpl>& client);

    CLinkThroughSingleThread();
    ~CLinkThroughSingleThread() override;

protected:
    void threadProc() override;

private:
    std::list<Memory::TSharedPtr<CLinkThroughClientImpl>> m_clients;
    Infra::CMutex m_lock;
};

} // namespace Korvel::Tou
