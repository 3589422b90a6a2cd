#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"

namespace Korvel::Tou {

// One answer the device sent, kept to be sent again when the request repeats.
struct MsgCacheEntry
{
    // The answer datagram.
    std::string text;
    // When it was stored, in the filter's milliseconds.
    int64_t time = 0;
    // The socket it left on, kept alive by the entry itself: a descriptor
    // number alone could by now name another socket. Null: the SDK's own
    // socket to the server.
    Memory::TSharedPtr<NATTraver::Socket> socket;
    NATTraver::Address peer;
};

// The device SDK's duplicate filter: the sequence numbers of recent server
// requests and the answers recently sent, each forgotten 20000 ms after it was
// stored. Expired entries go at the next lookup of their map.
class CMsgFilter
{
public:
    enum Kind
    {
        kindRequest = 0,
        kindResponse = 1,
    };

    static constexpr int64_t kLifetimeMs = 20000;

    using Clock = std::function<int64_t()>;

    // Without a clock the monotonic milliseconds are used.
    explicit CMsgFilter(Clock clock = Clock());

    // Drops the expired entries of one map.
    void Check(unsigned kind);
    // The cached answer of seq copied into out, and its text (out.text); null
    // when there is none.
    const char* findResponse(int seq, MsgCacheEntry& out);
    bool existsRequest(int seq);
    // Stores or replaces the answer of seq. Answers with seq 0 are not kept:
    // LAN answers carry 0 and must never answer a server request.
    void insertResponse(int seq, const char* text, const Memory::TSharedPtr<NATTraver::Socket>& socket,
                        const NATTraver::Address* peer);
    void insertRequest(int seq);

    void setClock(Clock clock);

private:
    int64_t now();

    Infra::CMutex m_lock;
    std::map<int, MsgCacheEntry> m_responses;
    std::map<int, int64_t> m_requests;
    Clock m_clock;
};

} // namespace Korvel::Tou
