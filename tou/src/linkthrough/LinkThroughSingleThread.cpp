#include "korvel/tou/linkthrough/LinkThroughSingleThread.h"

#include "korvel/tou/linkthrough/LinkThroughClientImpl.h"

namespace Korvel::Tou {

CLinkThroughSingleThread* CLinkThroughSingleThread::instance()
{
    // Never destroyed: threads that end their mappings while the process
    // exits still find it.
    static CLinkThroughSingleThread* const thread = [] {
        auto* made = new CLinkThroughSingleThread();
        made->CreateThread();
        return made;
    }();
    return thread;
}

CLinkThroughSingleThread::CLinkThroughSingleThread() : Infra::CThread("link through client thread", 64) {}

CLinkThroughSingleThread::~CLinkThroughSingleThread()
{
    DestroyThread();
}

void CLinkThroughSingleThread::addClient(const Memory::TSharedPtr<CLinkThroughClientImpl>& client)
{
    Infra::CMutexGuard guard(m_lock);
    m_clients.push_back(client);
}

void CLinkThroughSingleThread::removeClient(const Memory::TSharedPtr<CLinkThroughClientImpl>& client)
{
    Memory::TSharedPtr<CLinkThroughClientImpl> removed;
    {
        Infra::CMutexGuard guard(m_lock);
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (it->rawPointer() == client.rawPointer()) {
                removed = *it;
                m_clients.erase(it);
                break;
            }
        }
    }
    // Dropped here, after the lock: the last holder destroys the attempts.
}

void CLinkThroughSingleThread::threadProc()
{
    std::list<Memory::TSharedPtr<CLinkThroughClientImpl>> stepping;
    while (keepRunning()) {
        {
            std::list<Memory::TSharedPtr<CLinkThroughClientImpl>> fresh;
            {
                Infra::CMutexGuard guard(m_lock);
                fresh = m_clients;
            }
            // The last pass's copies go here, outside the lock: one of them
            // may be the last holder of an impl whose attempts it destroys.
            stepping.swap(fresh);
        }
        for (const auto& client : stepping) {
            if (!client->step()) {
                removeClient(client);
            }
        }
        Infra::CThread::sleep(kStepMs);
    }
    stepping.clear();
}

} // namespace Korvel::Tou
