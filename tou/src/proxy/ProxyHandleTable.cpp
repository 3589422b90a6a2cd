#include "korvel/tou/proxy/ProxyHandleTable.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include "korvel/nattraver/Log.h"
#include "korvel/tou/proxy/HandlerGate.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"

namespace Korvel::Tou {

struct CProxyHandleTable::Entry
{
    std::unique_ptr<CProxyClient> client;
    // The client's handler gate, which outlives the client here: a second
    // release closes it while the first may be tearing the client down.
    std::shared_ptr<CHandlerGate> gate;
    // Guarded by the table's lock: calls in progress; a release has begun
    // (no call reaches the client any more).
    unsigned calls = 0;
    bool releasing = false;
};

namespace {

// The entries whose calls the calling thread is inside, innermost last.
std::vector<const void*>& callsOfThisThread()
{
    thread_local std::vector<const void*> calls;
    return calls;
}

void startDetached(std::function<void()> work)
{
    std::thread(std::move(work)).detach();
}

std::atomic<CProxyHandleTable::ThreadStarter> threadStarter{&startDetached};

} // namespace

CProxyHandleTable::ThreadStarter CProxyHandleTable::setThreadStarter(ThreadStarter starter)
{
    return threadStarter.exchange(starter);
}

CProxyHandleTable& CProxyHandleTable::instance()
{
    static CProxyHandleTable* const table = new CProxyHandleTable;
    return *table;
}

CProxyHandleTable::Handle CProxyHandleTable::add(std::unique_ptr<CProxyClient> client)
{
    auto entry = std::make_shared<Entry>();
    entry->gate = client->handlerGate();
    entry->client = std::move(client);
    std::lock_guard<std::mutex> guard(m_lock);
    // 0 stays the null handle, and a number is never given twice.
    if (m_next == 0) {
        return 0;
    }
    const Handle handle = m_next;
    m_next = handle == std::numeric_limits<Handle>::max() ? 0 : handle + 1;
    m_live[handle] = entry;
    return handle;
}

void CProxyHandleTable::release(Handle handle)
{
    std::shared_ptr<Entry> entry;
    bool first;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_live.find(handle);
        if (found == m_live.end()) {
            return;
        }
        entry = found->second;
        first = !entry->releasing;
        entry->releasing = true;
    }
    // No new call can reach the client now, and no handler call begins: a
    // release of the same handle made a moment before on another thread may
    // still be waiting for one that has begun, and this one returns no
    // earlier. The handler is waited for without a lock of the table held.
    entry->gate->close();
    // A handler's thread may be the one a teardown has to stop, or be waited
    // for by another client's teardown; a call would wait for itself.
    const bool mayWait = !CProxyEventDriver::isDriverThread() && !heldByCaller(entry.get());
    if (!first) {
        // The teardown the first release started takes the handle out.
        if (mayWait) {
            std::unique_lock<std::mutex> guard(m_lock);
            m_tornDown.wait(guard, [&] { return m_live.count(handle) == 0; });
        }
        return;
    }
    if (mayWait) {
        tearDown(handle, entry);
        return;
    }
    // The thread is left to finish on its own; the table it uses is never
    // destroyed, so an exit meanwhile meets nothing already gone.
    try {
        threadStarter.load()([this, handle, entry] {
            pthread_setname_np(pthread_self(), kTeardownThreadName);
            tearDown(handle, entry);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the client is kept, never torn down (it
        // answers no call, its handler is not called), since tearing it down
        // here could wait for ever.
        KORVEL_NAT_LOG(NATTraver::logLevelError, "no thread to release a proxy client, left running\n");
        forget(handle, entry);
    }
}

void CProxyHandleTable::tearDown(Handle handle, const std::shared_ptr<Entry>& entry)
{
    std::unique_ptr<CProxyClient> client;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_callEnded.wait(guard, [&] { return entry->calls == 0; });
        client = std::move(entry->client);
    }
    // Stops the client's thread and closes its ports, with no lock held.
    client.reset();
    forget(handle, nullptr);
}

void CProxyHandleTable::forget(Handle handle, const std::shared_ptr<Entry>& kept)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_live.erase(handle);
        if (kept) {
            m_kept.push_back(kept);
        }
    }
    m_tornDown.notify_all();
}

bool CProxyHandleTable::heldByCaller(const Entry* entry)
{
    const std::vector<const void*>& calls = callsOfThisThread();
    return std::find(calls.begin(), calls.end(), entry) != calls.end();
}

CProxyHandleTable::CCall::CCall(CProxyHandleTable& table, Handle handle) : m_table(table)
{
    if (handle == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_table.m_lock);
    auto found = m_table.m_live.find(handle);
    if (found == m_table.m_live.end() || found->second->releasing) {
        return;
    }
    m_entry = found->second;
    ++m_entry->calls;
    callsOfThisThread().push_back(m_entry.get());
}

CProxyHandleTable::CCall::~CCall()
{
    if (!m_entry) {
        return;
    }
    callsOfThisThread().pop_back();
    std::lock_guard<std::mutex> guard(m_table.m_lock);
    if (--m_entry->calls == 0) {
        m_table.m_callEnded.notify_all();
    }
}

CProxyClient* CProxyHandleTable::CCall::client() const
{
    return m_entry ? m_entry->client.get() : nullptr;
}

} // namespace Korvel::Tou
