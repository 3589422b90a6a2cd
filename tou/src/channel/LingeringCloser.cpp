#include "korvel/tou/channel/LingeringCloser.h"

#include <limits>

#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

using Korvel::Infra::CMutexGuard;
using Korvel::NATTraver::logLevelTrace;

namespace {

constexpr int kDiscardBufferSize = 16384;

} // namespace

CLingeringCloser::CLingeringCloser() : m_limitMs(kLimitMs), m_discard(new char[kDiscardBufferSize]) {}

CLingeringCloser::~CLingeringCloser()
{
    CMutexGuard guard(m_lock);
    for (Lingering& lingering : m_lingering) {
        // The limit has passed for all of them now.
        const Outcome outcome = look(lingering, 0);
        finish(lingering, outcome == Outcome::lingers ? Outcome::closes : outcome);
    }
    m_lingering.clear();
}

void CLingeringCloser::adopt(const SocketPtr& socket, uint64_t now)
{
    if (!socket || socket->getFd() < 0) {
        return;
    }
    // The end of stream goes behind what waits to be sent.
    socket->shutdownSend();
    Lingering lingering{socket, std::numeric_limits<int>::max(), now};
    CMutexGuard guard(m_lock);
    const Outcome outcome = look(lingering, now);
    if (outcome == Outcome::lingers) {
        m_lingering.push_back(lingering);
    } else {
        finish(lingering, outcome);
    }
}

void CLingeringCloser::step(uint64_t now)
{
    CMutexGuard guard(m_lock);
    for (auto it = m_lingering.begin(); it != m_lingering.end();) {
        const Outcome outcome = look(*it, now);
        if (outcome == Outcome::lingers) {
            ++it;
            continue;
        }
        finish(*it, outcome);
        it = m_lingering.erase(it);
    }
}

int CLingeringCloser::count()
{
    CMutexGuard guard(m_lock);
    return int(m_lingering.size());
}

void CLingeringCloser::setLimit(uint64_t ms)
{
    CMutexGuard guard(m_lock);
    m_limitMs = ms;
}

uint64_t CLingeringCloser::limit()
{
    CMutexGuard guard(m_lock);
    return m_limitMs;
}

CLingeringCloser::Outcome CLingeringCloser::look(Lingering& lingering, uint64_t now)
{
    Korvel::NATTraver::Socket& socket = *lingering.socket;
    if (socket.discard(m_discard.get(), kDiscardBufferSize, kDiscardPerStep) < 0) {
        // After the peer's end of stream nothing unread is left behind: a
        // close is orderly, and the system sends the rest on its own. Any
        // other failure: the connection is gone already.
        return socket.readEnded() ? Outcome::closes : Outcome::resets;
    }
    const int queued = socket.unacknowledgedBytes();
    if (queued == 0) {
        // Everything, the end of stream included, has reached the peer.
        return Outcome::closes;
    }
    if (queued < 0) {
        return Outcome::resets;
    }
    if (queued < lingering.queued) {
        lingering.lastProgress = now;
    }
    lingering.queued = queued;
    // Past the limit the close is still orderly: the system sends what waits
    // and the end of stream behind it, so nothing can read as complete that
    // is not. A reset here would throw away what a paused player may still
    // take.
    return now > lingering.lastProgress + m_limitMs ? Outcome::closes : Outcome::lingers;
}

void CLingeringCloser::finish(Lingering& lingering, Outcome outcome)
{
    if (outcome == Outcome::closes) {
        lingering.socket->close();
        return;
    }
    KORVEL_NAT_LOG(logLevelTrace, "lingering connection failed, reset\n");
    lingering.socket->abort();
}

} // namespace Korvel::Tou
