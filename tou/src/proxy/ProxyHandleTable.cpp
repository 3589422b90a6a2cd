#include "korvel/tou/proxy/ProxyHandleTable.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace Korvel::Tou {

struct CProxyHandleTable::Entry
{
    std::unique_ptr<CProxyClient> client;
    // Calls in progress; guarded by the table's lock.
    unsigned calls = 0;
};

namespace {

// The entries whose calls the calling thread is inside, innermost last.
std::vector<const void*>& callsOfThisThread()
{
    thread_local std::vector<const void*> calls;
    return calls;
}

} // namespace

CProxyHandleTable& CProxyHandleTable::instance()
{
    static CProxyHandleTable* const table = new CProxyHandleTable;
    return *table;
}

CProxyHandleTable::Handle CProxyHandleTable::add(std::unique_ptr<CProxyClient> client)
{
    auto entry = std::make_shared<Entry>();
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
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_live.find(handle);
        if (found == m_live.end()) {
            return;
        }
        entry = found->second;
        m_live.erase(found);
    }
    // No new call can reach the client now; the ones in progress stop waiting.
    entry->client->abortWaits();
    if (entry->client->isOwnThread() || heldByCaller(entry.get())) {
        // A handler on the client's thread, inside the tick that the teardown
        // stops, or a call that would wait for itself.
        std::thread([this, entry] { tearDown(entry); }).detach();
        return;
    }
    tearDown(entry);
}

void CProxyHandleTable::tearDown(const std::shared_ptr<Entry>& entry)
{
    std::unique_ptr<CProxyClient> client;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_callEnded.wait(guard, [&] { return entry->calls == 0; });
        client = std::move(entry->client);
    }
    // Stops the client's thread and closes its ports, with no lock held.
    client.reset();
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
    if (found == m_table.m_live.end()) {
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
