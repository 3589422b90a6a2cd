#include "korvel/infra/ThreadLoadingController.h"

namespace Korvel::Infra {

CThreadLoadingController* CThreadLoadingController::instance()
{
    static CThreadLoadingController* const controller = new CThreadLoadingController;
    return controller;
}

CThreadLoadingController::CThreadLoadingController() : CThread("ThreadLoadingControl", 1, 1, 0) {}

CThreadLoadingController::~CThreadLoadingController()
{
    DestroyThread();
}

void CThreadLoadingController::add(int key, int runShare, int idleShare)
{
    // The thread is started and stopped outside m_mutex: its body takes that
    // mutex on every pass, and stopping waits for the body.
    CMutexGuard control(m_controlMutex);
    {
        CMutexGuard guard(m_mutex);
        m_entries[key] = Entry{runShare, idleShare, 0, 0};
    }
    if (!keepRunning()) {
        CreateThread();
    }
}

void CThreadLoadingController::remove(int key)
{
    CMutexGuard control(m_controlMutex);
    bool empty;
    {
        CMutexGuard guard(m_mutex);
        m_entries.erase(key);
        empty = m_entries.empty();
    }
    if (empty && !hasExited()) {
        DestroyThread();
    }
}

bool CThreadLoadingController::entry(int key, Entry& out)
{
    CMutexGuard guard(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void CThreadLoadingController::threadProc()
{
    while (keepRunning()) {
        sleep(1);
        CMutexGuard guard(m_mutex);
        for (auto& [key, e] : m_entries) {
            // 64-bit products: shares and ticks are 32-bit counts.
            if (static_cast<long long>(e.idleShare) * e.runTicks <
                static_cast<long long>(e.runShare) * e.idleTicks) {
                ++e.runTicks;
            } else {
                ++e.idleTicks;
            }
            if (e.runTicks == e.runShare && e.idleTicks == e.idleShare) {
                e.runTicks = 0;
                e.idleTicks = 0;
            }
        }
    }
}

} // namespace Korvel::Infra
