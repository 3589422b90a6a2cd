#include "korvel/infra/Thread.h"

#include "infra/Located.h"
#include "infra/ThreadInternal.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace Korvel::Infra {

namespace {

// The nice value that stands for a Windows-style level. Levels above normal
// stay at nice 0: raising needs privileges a normal process lacks, and a
// refused raise must never stop a thread from starting.
int niceOfLevel(int level)
{
    switch (level) {
    case -1:
        return 2;
    case -2:
        return 5;
    case -15:
        return 19;
    default:
        return 0;
    }
}

// The kernel keeps 15 characters of a thread's name; the record keeps 31.
void setSystemName(pthread_t handle, const char* name)
{
    char cut[16] = {};
    const size_t length = std::strlen(name);
    std::memcpy(cut, name, length < sizeof(cut) - 1 ? length : sizeof(cut) - 1);
    pthread_setname_np(handle, cut);
}

size_t stackSizeFor(int requested)
{
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    size_t size = static_cast<size_t>(requested);
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
        size = static_cast<size_t>(PTHREAD_STACK_MIN);
    }
    return (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
}

} // namespace

void ThreadRecord::setName(const char* text)
{
    std::snprintf(name, nameSize, "%s", text != nullptr ? text : "Nonamed");
}

std::string ThreadRecord::nameCopy()
{
    CMutexGuard guard(mutex);
    return name;
}

bool ThreadRecord::timedOut(uint64_t now)
{
    const uint64_t at = deadline.load();
    return at != 0 && at < now;
}

CThread::CThread(const char* name, int priority, int policy, int stackSize)
    : m_record(std::make_shared<ThreadRecord>())
{
    m_record->setName(name);
    m_record->priority = priority;
    m_record->policy = policy;
    m_record->stackSize = stackSize;
    m_record->owner = this;
    ThreadManagerInternal::instance(); // built before any body can need it
}

CThread::~CThread()
{
    stopAndWait();
}

void CThread::stopAndWait()
{
    ThreadRecord& r = *m_record;
    {
        CMutexGuard guard(r.mutex);
        if (r.loop.load()) {
            r.loop.store(false);
            r.destroyed = true;
        }
    }
    if (r.running.load() != 0 && r.threadId.load() == currentThreadId()) {
        // Stopped (or destroyed) from inside its own body: nothing can wait
        // for itself. The body keeps the record alive and finishes on its own.
        printDebug("[%s:%d] this:%p tid:%d, CThread %s stopped on its own thread, not waiting\n",
                   __FILE_NAME__, __LINE__, static_cast<const void*>(this), currentThreadId(),
                   r.nameCopy().c_str());
        return;
    }
    r.waitForExit(r.generation.load(), 1, [&](uint64_t waits) {
        if (waits % 100 == 0) {
            printDebug("[%s:%d] this:%p tid:%d, CThread::~CThread %s wait for thread over, times : %llu\n",
                       __FILE_NAME__, __LINE__, static_cast<const void*>(this), currentThreadId(),
                       r.nameCopy().c_str(), static_cast<unsigned long long>(waits));
        }
    });
}

bool CThread::CreateThread()
{
    ThreadRecord& r = *m_record;
    CMutexGuard guard(r.mutex);
    if (r.loop.load() || (r.running.load() != 0 && r.threadId.load() == currentThreadId())) {
        // (A stopping body that restarts itself would wait for itself.)
        KORVEL_PRINT_LOCATED(printWarn, this, "CThread::CreateThread() thread '%s' is still running!\n",
                             r.name);
        return false;
    }
    while (r.running.load() != 0) {
        // An earlier body is still leaving; the record's mutex is never held
        // while waiting for a body.
        const uint64_t run = r.generation.load();
        r.mutex.leave();
        r.waitForExit(run, 1, [](uint64_t) {});
        r.mutex.enter();
        if (r.loop.load()) {
            KORVEL_PRINT_LOCATED(printWarn, this, "CThread::CreateThread() thread '%s' is still running!\n",
                                 r.name);
            return false;
        }
    }
    r.loop.store(true);
    r.threadId.store(-1);
    r.destroyed = false;
    r.deadline.store(0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (r.stackSize > 0) {
        const int rc = pthread_attr_setstacksize(&attr, stackSizeFor(r.stackSize));
        if (rc != 0) {
            KORVEL_PRINT_LOCATED(printWarn, this, "stack size %d of thread '%s' refused (%d), default used\n",
                                 r.stackSize, r.name, rc);
        }
    }
    auto* argument = new (std::nothrow) std::shared_ptr<ThreadRecord>(m_record);
    int rc = argument != nullptr ? pthread_create(&r.handle, &attr, &CThread::threadBody, argument) : ENOMEM;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete argument;
        r.loop.store(false);
        KORVEL_PRINT_LOCATED(printError, this, "create thread failed,errno=%d\n", rc);
        return false;
    }
    r.hasHandle = true;
    r.running.store(1);
    r.generation.fetch_add(1);
    return true;
}

bool CThread::DestroyThread()
{
    ThreadRecord& r = *m_record;
    uint64_t run;
    {
        CMutexGuard guard(r.mutex);
        if (r.destroyed) {
            KORVEL_PRINT_LOCATED(printWarn, this,
                                 "CThread::DestroyThread() thread '%s' has been destroyed!\n", r.name);
            return false;
        }
        if (r.running.load() == 0 && !r.loop.load()) {
            KORVEL_PRINT_LOCATED(printWarn, this, "CThread::DestroyThread() thread '%s' has exited!\n",
                                 r.name);
            return false;
        }
        r.loop.store(false);
        r.destroyed = true;
        // (A live run always has its system thread: the body lets go of it
        // only as it leaves, so there is no invalid handle to report here.)
        run = r.generation.load();
    }
    if (r.threadId.load() == currentThreadId()) {
        return true; // the body ends when it next tests keepRunning
    }
    r.waitForExit(run, 500, [](uint64_t) {});
    return true;
}

bool CThread::cancelThread()
{
    ThreadRecord& r = *m_record;
    CMutexGuard guard(r.mutex);
    if (!r.loop.load()) {
        KORVEL_PRINT_LOCATED(printWarn, this, "CThread::cancelThread() thread '%s' not exist!\n", r.name);
        return false;
    }
    r.loop.store(false);
    return true;
}

bool CThread::terminateThread()
{
    ThreadRecord& r = *m_record;
    {
        CMutexGuard guard(r.mutex);
        if (!r.hasHandle) {
            KORVEL_PRINT_LOCATED(printError, this, "handle is null, can't be terminated\n");
            return false;
        }
    }
    DestroyThread();
    // No safe way exists to kill one thread of a process: the thread was only
    // asked to stop (and waited for).
    KORVEL_PRINT_LOCATED(printError, this, "thread '%s' can't be terminated by force, not supported\n",
                         r.nameCopy().c_str());
    return false;
}

bool CThread::keepRunning() const
{
    return m_record->loop.load();
}

bool CThread::hasExited() const
{
    return m_record->running.load() == 0 && !m_record->loop.load();
}

int CThread::threadId() const
{
    return m_record->threadId.load();
}

void CThread::rename(const char* name)
{
    ThreadRecord& r = *m_record;
    CMutexGuard guard(r.mutex);
    r.setName(name);
    if (r.hasHandle && r.running.load() != 0) {
        setSystemName(r.handle, r.name);
    }
}

std::string CThread::name() const
{
    return m_record->nameCopy();
}

int CThread::priority() const
{
    return m_record->priority;
}

int CThread::policy() const
{
    return m_record->policy;
}

void CThread::setTimeout(unsigned int ms)
{
    CMutexGuard guard(m_record->mutex);
    m_record->deadline.store(ms != 0 ? monotonicMilliseconds() + ms : 0);
}

void CThread::setTimeoutAt(unsigned int ms, uint64_t base)
{
    CMutexGuard guard(m_record->mutex);
    m_record->deadline.store(ms != 0 ? base + ms : 0);
}

bool CThread::timedOut() const
{
    CMutexGuard guard(m_record->mutex);
    return m_record->timedOut(monotonicMilliseconds());
}

bool CThread::setCallerTimeout(unsigned int ms)
{
    return ThreadManagerInternal::instance()->setCallerTimeout(ms);
}

void CThread::sleep(unsigned int ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int CThread::load(int percent)
{
    KORVEL_ASSERT(percent >= 1 && percent <= 100);
    return percent;
}

int CThread::mapPriority(int priority, int policy)
{
    if (policy == 1) {
        return 15;
    }
    // 64-bit so that no priority value overflows; the division truncates
    // towards zero as the level table expects.
    const long long v = 15 + (30 - 30 * static_cast<long long>(priority)) / 126;
    if (v <= -15) {
        return -15;
    }
    if (v <= -2) {
        return -2;
    }
    if (v == -1) {
        return -1;
    }
    if (v == 0) {
        return 0;
    }
    if (v >= 15) {
        return 15;
    }
    if (v >= 2) {
        return 2;
    }
    return 1;
}

void* CThread::threadBody(void* argument)
{
    std::shared_ptr<ThreadRecord> record = std::move(*static_cast<std::shared_ptr<ThreadRecord>*>(argument));
    delete static_cast<std::shared_ptr<ThreadRecord>*>(argument);
    ThreadRecord& r = *record;

    const int tid = currentThreadId();
    std::string name;
    {
        // Blocks until CreateThread has returned.
        CMutexGuard guard(r.mutex);
        r.running.store(1);
        r.threadId.store(tid);
        name = r.name;
        setSystemName(pthread_self(), r.name);
    }
    ThreadManagerInternal::instance()->add(&r);

    const int nice = niceOfLevel(mapPriority(r.priority, r.policy));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0 && current != nice && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
        // A refused change leaves the thread at the inherited priority; it
        // runs all the same.
        printDebug("thread '%s' priority %d not applied (nice %d -> %d), errno=%d\n", name.c_str(),
                   r.priority, current, nice, errno);
    }

    int onStack = 0;
    printDebug("ThreadBody Enter name = %s, id = %d, prior = %s%d, stack = %p \n", name.c_str(), tid,
               r.policy == 1 ? "R" : "N", r.priority, static_cast<void*>(&onStack));

    r.owner->threadProc();

    printDebug("ThreadBody leave name = %s, id = %d \n", r.nameCopy().c_str(), tid);
    ThreadManagerInternal::instance()->remove(&r);
    {
        // Nobody joins: once running is clear the object may be gone, so the
        // system thread is let go here, while the record's mutex keeps rename
        // from naming it at the same time.
        CMutexGuard guard(r.mutex);
        if (r.hasHandle) {
            pthread_detach(r.handle);
            r.hasHandle = false;
        }
        r.loop.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(r.exitLock);
        r.running.store(0);
    }
    r.exited.notify_all();
    return nullptr;
}

} // namespace Korvel::Infra
