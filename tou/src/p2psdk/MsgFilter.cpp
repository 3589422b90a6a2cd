#include "korvel/tou/p2psdk/MsgFilter.h"

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

namespace {

template <class Map, class TimeOf> void dropExpired(Map& map, int64_t now, TimeOf timeOf)
{
    for (auto it = map.begin(); it != map.end();) {
        if (now >= timeOf(it->second) + CMsgFilter::kLifetimeMs) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

CMsgFilter::CMsgFilter(Clock clock) : m_clock(std::move(clock)) {}

void CMsgFilter::setClock(Clock clock)
{
    Infra::CMutexGuard guard(m_lock);
    m_clock = std::move(clock);
}

int64_t CMsgFilter::now()
{
    return m_clock ? m_clock() : static_cast<int64_t>(Infra::monotonicMilliseconds());
}

void CMsgFilter::Check(unsigned kind)
{
    Infra::CMutexGuard guard(m_lock);
    const int64_t at = now();
    if (kind == kindResponse) {
        dropExpired(m_responses, at, [](const MsgCacheEntry& e) { return e.time; });
    } else if (kind == kindRequest) {
        dropExpired(m_requests, at, [](int64_t t) { return t; });
    } else {
        KORVEL_NAT_LOG(1, "msg type[%u] is error type.\r\n", kind);
    }
}

const char* CMsgFilter::findResponse(int seq, MsgCacheEntry& out)
{
    Check(kindResponse);
    Infra::CMutexGuard guard(m_lock);
    const auto it = m_responses.find(seq);
    if (it == m_responses.end()) {
        return nullptr;
    }
    out = it->second;
    return out.text.c_str();
}

bool CMsgFilter::existsRequest(int seq)
{
    Check(kindRequest);
    Infra::CMutexGuard guard(m_lock);
    return m_requests.count(seq) != 0;
}

void CMsgFilter::insertResponse(int seq, const char* text,
                                const Memory::TSharedPtr<NATTraver::Socket>& socket,
                                const NATTraver::Address* peer)
{
    if (seq == 0 || text == nullptr) {
        return;
    }
    Infra::CMutexGuard guard(m_lock);
    MsgCacheEntry& entry = m_responses[seq];
    entry.text = text;
    entry.time = now();
    entry.socket = socket;
    entry.peer = peer != nullptr ? *peer : NATTraver::Address();
}

void CMsgFilter::insertRequest(int seq)
{
    Infra::CMutexGuard guard(m_lock);
    m_requests[seq] = now();
}

} // namespace Korvel::Tou
