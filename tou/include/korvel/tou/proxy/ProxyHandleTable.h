#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "korvel/tou/proxy/ProxyClient.h"

namespace Korvel::Tou {

// The clients behind the KVProxy handles. A handle is a number drawn once
// per process, never the client's address: an address comes back with the
// next client the allocator places there, and an old owner's handle would
// reach that client. Calls hold their client, so a release waits for them
// instead of pulling the client from under them.
class CProxyHandleTable
{
private:
    struct Entry;

public:
    using Handle = uintptr_t;

    // The process's table; it is never destroyed, since a late release may
    // still run while static objects go at exit.
    static CProxyHandleTable& instance();

    // Takes the client and gives its handle; 0 when the numbers are used up.
    Handle add(std::unique_ptr<CProxyClient> client);

    // Ends the handle: later calls with it find nothing. The client is torn
    // down once the calls on it have ended (waits are cut short): here, or,
    // when the caller is the client's own thread or is inside a call on it,
    // on a thread of its own after this returns, since no thread can wait
    // for itself. An unknown handle does nothing.
    void release(Handle handle);

    // One call on a handle: holds the client, if the handle is live, until
    // the call's end.
    class CCall
    {
    public:
        CCall(CProxyHandleTable& table, Handle handle);
        ~CCall();
        CCall(const CCall&) = delete;
        CCall& operator=(const CCall&) = delete;

        // Null for a handle that is not live.
        CProxyClient* client() const;

    private:
        CProxyHandleTable& m_table;
        std::shared_ptr<Entry> m_entry;
    };

private:
    friend class CCall;

    CProxyHandleTable() = default;
    // Waits until no call holds the entry, then destroys its client.
    void tearDown(const std::shared_ptr<Entry>& entry);
    // The calling thread is inside a call on the entry's client.
    static bool heldByCaller(const Entry* entry);

    std::mutex m_lock;
    std::condition_variable m_callEnded;
    std::map<Handle, std::shared_ptr<Entry>> m_live;
    Handle m_next = 1;
};

} // namespace Korvel::Tou
