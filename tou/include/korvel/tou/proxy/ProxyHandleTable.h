#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

    // The system's name of a thread that tears a client down on its own.
    static constexpr const char* kTeardownThreadName = "Proxy Teardown";

    // The process's table; it is never destroyed, since a late release may
    // still run while static objects go at exit.
    static CProxyHandleTable& instance();

    // Takes the client and gives its handle; 0 when the numbers are used up.
    Handle add(std::unique_ptr<CProxyClient> client);

    // Ends the handle: later calls with it find nothing, and no handler call
    // of the client begins any more; one that has begun on another thread is
    // waited for where that cannot close a cycle of waits (see CHandlerGate).
    // The client is torn down once the calls on it have ended (waits are cut
    // short) and then leaves the table; until then the handle is known as
    // being released.
    // The teardown runs here, or on a thread of its own when the caller
    // cannot wait for it: on the event thread of any client (where the
    // application's handlers run: its own client's thread cannot wait for
    // itself, and another client's thread may be waiting for this one), or
    // inside a call on the same client. A release of a handle already being
    // released waits, where the caller can, until that teardown has ended,
    // whoever began it. An unknown handle does nothing. When no thread can be
    // had, the client is kept for good instead: never torn down, answering no
    // call, its handler not called.
    void release(Handle handle);

    // Starts `work` on a detached thread of its own, or throws
    // std::system_error when the system has none to give.
    using ThreadStarter = void (*)(std::function<void()> work);
    // The starter of the teardown threads; a test puts one that fails in its
    // place. Returns the one in use before.
    static ThreadStarter setThreadStarter(ThreadStarter starter);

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
    // Waits until no call holds the entry, destroys its client, then takes
    // the handle out of the table (forget).
    void tearDown(Handle handle, const std::shared_ptr<Entry>& entry);
    // Takes the handle out of the table, keeping `kept` (a client that could
    // not be torn down) for good, and wakes the releases waiting for it.
    void forget(Handle handle, const std::shared_ptr<Entry>& kept);
    // The calling thread is inside a call on the entry's client.
    static bool heldByCaller(const Entry* entry);

    std::mutex m_lock;
    std::condition_variable m_callEnded;
    std::condition_variable m_tornDown;
    // Live handles and the ones being released: a handle leaves when its
    // client is gone.
    std::map<Handle, std::shared_ptr<Entry>> m_live;
    // Clients released where no thread could be had to tear them down.
    std::vector<std::shared_ptr<Entry>> m_kept;
    Handle m_next = 1;
};

} // namespace Korvel::Tou
