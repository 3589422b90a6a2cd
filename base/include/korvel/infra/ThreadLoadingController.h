#pragma once

#include "korvel/infra/Mutex.h"
#include "korvel/infra/Thread.h"

#include <map>

namespace Korvel::Infra {

// Keeps, per key, counts of run and idle ticks in the proportion of the given
// shares, one tick per millisecond on its own thread ("ThreadLoadingControl").
// The thread runs while at least one key is registered.
class CThreadLoadingController : public CThread
{
public:
    struct Entry
    {
        int runShare;
        int idleShare;
        int runTicks;
        int idleTicks;
    };

    static CThreadLoadingController* instance();

    void add(int key, int runShare, int idleShare);
    void remove(int key);
    // A copy of the entry; false when the key is not registered.
    bool entry(int key, Entry& out);

    ~CThreadLoadingController() override;

private:
    CThreadLoadingController();
    void threadProc() override;

    CMutex m_controlMutex; // serialises add and remove with the starts and stops
    CMutex m_mutex;        // guards m_entries
    std::map<int, Entry> m_entries;
};

} // namespace Korvel::Infra
