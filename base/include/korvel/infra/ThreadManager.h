#pragma once

#include <string>

namespace Korvel::Infra {

class ThreadManagerInternal;

// The public face of the registry of running threads.
class CThreadManager
{
public:
    static CThreadManager* instance();

    // The dump of every registered thread, at info level.
    void printThreads();
    bool hasThread(int threadId);
    bool getThreadName(int threadId, std::string& name);
    // name(tid) of each thread whose watchdog deadline has passed, most recent
    // first, nothing in between; false when there is none.
    bool getTimeoutThreads(std::string& names);
    // Registers the calling thread as the main thread of the dump.
    void markMainThread();

private:
    CThreadManager();
    ThreadManagerInternal* m_internal;
};

} // namespace Korvel::Infra
