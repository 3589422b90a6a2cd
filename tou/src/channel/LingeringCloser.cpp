#include "korvel/tou/channel/LingeringCloser.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "korvel/infra/Time.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/ProxySingleThreadPool.h"

namespace Korvel::Tou {

using Korvel::Infra::CMutexGuard;
using Korvel::NATTraver::logLevelTrace;

namespace {

constexpr int kDiscardBufferSize = 16384;
// The process-wide closer is stepped by the pump thread, which passes every
// 10 ms; its connections wait for their peers, not for that pace.
constexpr uint64_t kHandedOverStepMs = 50;

// Never destroyed: its connections may wait until the process ends, and the
// pump thread steps it until then.
CLingeringCloser& processWideCloser()
{
    static CLingeringCloser* const closer = new CLingeringCloser;
    return *closer;
}

std::atomic<bool> s_handedOverTask{false};
std::atomic<uint64_t> s_lastHandedOverStep{0};

} // namespace

CLingeringCloser::CLingeringCloser()
    : m_limitMs(kLimitMs), m_stepBudget(kDiscardPerStep), m_discard(new char[kDiscardBufferSize])
{
}

CLingeringCloser::~CLingeringCloser()
{
    std::vector<SocketPtr> waiting;
    {
        CMutexGuard guard(m_lock);
        for (Lingering& lingering : m_lingering) {
            int budget = kDiscardPerStep;
            if (lingering.cut) {
                // Once more here: a peer that took everything meanwhile is
                // reset at once; only the others wait, in the process-wide
                // closer.
                if (lookAtCut(lingering, 0, budget) == Outcome::lingers) {
                    waiting.push_back(lingering.socket);
                } else {
                    finish(lingering, Outcome::resets);
                }
                continue;
            }
            // The limit has passed for all of them now.
            const Outcome outcome = look(lingering, 0, budget);
            finish(lingering, outcome == Outcome::lingers ? Outcome::closes : outcome);
        }
        m_lingering.clear();
    }
    if (waiting.empty()) {
        return;
    }
    // The wait starts over there, on its clock; taken with this closer's
    // lock released, as every closer's lock comes last.
    CLingeringCloser& closer = processWideCloser();
    const uint64_t now = Korvel::Infra::monotonicMilliseconds();
    for (const SocketPtr& socket : waiting) {
        closer.adoptCut(socket, now);
    }
    registerHandedOverTask();
}

void CLingeringCloser::adopt(const SocketPtr& socket, uint64_t now)
{
    if (!socket || socket->getFd() < 0) {
        return;
    }
    // The stream ended in order: from now on a close, ours or the system's
    // when the process ends, is orderly too. The end of stream goes behind
    // what waits to be sent.
    socket->setResetOnClose(false);
    socket->shutdownSend();
    take(Lingering{socket, std::numeric_limits<int>::max(), now, false}, now);
}

void CLingeringCloser::adoptCut(const SocketPtr& socket, uint64_t now)
{
    if (!socket || socket->getFd() < 0) {
        return;
    }
    take(Lingering{socket, std::numeric_limits<int>::max(), now, true}, now);
}

void CLingeringCloser::take(const Lingering& taken, uint64_t now)
{
    Lingering lingering = taken;
    int budget = kDiscardPerStep;
    CMutexGuard guard(m_lock);
    const Outcome outcome = look(lingering, now, budget);
    if (outcome == Outcome::lingers) {
        m_lingering.push_back(lingering);
    } else {
        finish(lingering, outcome);
    }
}

void CLingeringCloser::step(uint64_t now)
{
    CMutexGuard guard(m_lock);
    int budget = m_stepBudget;
    auto it = m_lingering.begin();
    while (it != m_lingering.end() && budget > 0) {
        const Outcome outcome = look(*it, now, budget);
        if (outcome == Outcome::lingers) {
            ++it;
            continue;
        }
        finish(*it, outcome);
        it = m_lingering.erase(it);
    }
    // Those the budget did not reach go first next time, those looked at
    // last: peers that flood take turns with everyone else.
    std::rotate(m_lingering.begin(), it, m_lingering.end());
}

int CLingeringCloser::count()
{
    CMutexGuard guard(m_lock);
    return int(m_lingering.size());
}

int CLingeringCloser::handedOverCount()
{
    return processWideCloser().count();
}

void CLingeringCloser::registerHandedOverTask()
{
    // Added with no closer lock held: the pump thread runs its tasks under
    // its task lock, and the task takes the closer's lock.
    if (!s_handedOverTask.exchange(true)) {
        CProxySingleThreadPool::getInstance(1)->addTask(ProxyTask(&CLingeringCloser::stepHandedOverTask));
    }
}

bool CLingeringCloser::stepHandedOverTask()
{
    const uint64_t now = Korvel::Infra::monotonicMilliseconds();
    if (now >= s_lastHandedOverStep.load() + kHandedOverStepMs) {
        s_lastHandedOverStep = now;
        processWideCloser().step(now);
    }
    if (processWideCloser().count() > 0) {
        return true;
    }
    // Dropped while it holds nothing; a hand-over between the two looks
    // either sees the task still registered or registers a new one.
    s_handedOverTask = false;
    return processWideCloser().count() > 0 && !s_handedOverTask.exchange(true);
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

void CLingeringCloser::setStepBudget(int bytes)
{
    CMutexGuard guard(m_lock);
    // Every step reads at least once.
    m_stepBudget = std::max(bytes, 1);
}

CLingeringCloser::Outcome CLingeringCloser::look(Lingering& lingering, uint64_t now, int& budget)
{
    if (lingering.cut) {
        return lookAtCut(lingering, now, budget);
    }
    Korvel::NATTraver::Socket& socket = *lingering.socket;
    if (discard(socket, budget) < 0) {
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
    // Past the limit the close is still orderly: the system sends what waits
    // and the end of stream behind it, so nothing can read as complete that
    // is not. A reset here would throw away what a paused player may still
    // take.
    return pastLimit(lingering, queued, now) ? Outcome::closes : Outcome::lingers;
}

CLingeringCloser::Outcome CLingeringCloser::lookAtCut(Lingering& lingering, uint64_t now, int& budget)
{
    Korvel::NATTraver::Socket& socket = *lingering.socket;
    // A peer that ended its sending side may still read: only a failure
    // means it is gone.
    if (discard(socket, budget) < 0 && !socket.readEnded()) {
        lingering.queued = 0;
        return Outcome::resets;
    }
    const int queued = socket.unacknowledgedBytes();
    if (queued <= 0) {
        // The peer holds everything written before the cut; it reads that
        // before the reset.
        lingering.queued = 0;
        return Outcome::resets;
    }
    return pastLimit(lingering, queued, now) ? Outcome::resets : Outcome::lingers;
}

int CLingeringCloser::discard(Korvel::NATTraver::Socket& socket, int& budget)
{
    const int dropped = socket.discard(m_discard.get(), kDiscardBufferSize, budget);
    if (dropped > 0) {
        budget -= dropped;
    }
    return dropped;
}

bool CLingeringCloser::pastLimit(Lingering& lingering, int queued, uint64_t now)
{
    if (queued < lingering.queued) {
        lingering.lastProgress = now;
    }
    lingering.queued = queued;
    return now > lingering.lastProgress + m_limitMs;
}

void CLingeringCloser::finish(Lingering& lingering, Outcome outcome)
{
    if (outcome == Outcome::closes) {
        lingering.socket->close();
        return;
    }
    // A cut always ends in a reset; a lingering connection only when it failed.
    if (!lingering.cut) {
        KORVEL_NAT_LOG(logLevelTrace, "lingering connection failed, reset\n");
    }
    lingering.socket->abort();
}

} // namespace Korvel::Tou
