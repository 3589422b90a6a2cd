#pragma once

#include <vector>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IReactorImp.h"

namespace Korvel::Tou {

// The one worker thread of a proxy core ("Proxy Event Driver"): every 10 ms it
// polls its reactor without waiting, so the handlers of ready descriptors run
// here with the driver's lock held, and then calls the owner's tick without it.
class CProxyEventDriver : public Korvel::Infra::CThread
{
public:
    using Tick = Korvel::Infra::TFunction0<void>;
    using ReactorPtr = Korvel::Memory::TSharedPtr<IReactorImp>;

    static constexpr unsigned kPassPauseMs = 10;
    // How long getReactor waits for a freshly started thread to know its id.
    static constexpr unsigned kThreadIdWaitMs = 100;

    // Starts the thread at once.
    explicit CProxyEventDriver(const Tick& tick);
    ~CProxyEventDriver() override;

    // The driver's reactor, created on first request and owned by this thread.
    ReactorPtr getReactor();
    // Stops the thread and waits until its body has left; at once when it has
    // already left. The owner calls it before anything the tick uses goes away.
    bool stopThread();

    // True on the thread of any driver, where the tick and the application's
    // handlers run: a call made there must never wait for another driver's
    // thread to stop, since it may be waiting for this one. (It waits for
    // another client's handler call only through that client's handler gate,
    // which sees such cycles.)
    static bool isDriverThread();

protected:
    void threadProc() override;

private:
    Korvel::Infra::CMutex m_lock;
    // At most one reactor in this system; the list only grows until destruction.
    std::vector<ReactorPtr> m_reactors;
    Tick m_tick;
};

} // namespace Korvel::Tou
