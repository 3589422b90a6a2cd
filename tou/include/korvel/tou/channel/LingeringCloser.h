#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/PtcpChannel.h"

namespace Korvel::Tou {

// The lingering close of stream connections that ended in order. A plain
// close of a connection with unread input makes the system reset it and drop
// whatever still waits to be sent, so a peer that keeps sending (receiver
// reports, keep-alives, a pipelined request) would lose the tail and, once
// its own failed send has used up the reset, read an orderly end after it.
// Instead the sending side is ended (the end of stream follows the data),
// what the peer sends is read and dropped, and the connection is closed once
// the peer has closed its side or has acknowledged everything, the end of
// stream included. A peer that takes nothing for the limit is left to the
// system: the connection is closed, and the system still sends what waits,
// with the end of stream behind it, to a peer that takes it later (a peer
// that never does never reads an orderly end).
//
// It also closes connections whose stream was cut (adoptCut): those must
// read a reset, never an orderly end, but only once they have taken what was
// written to them before the cut; the system would drop it with the reset.
// What their peer sends is read and dropped meanwhile, so it never waits for
// room to send before it reads; the reset goes once everything is
// acknowledged, or after the limit without progress.
//
// Stepped with the time by its owner's tick; it never waits on a connection.
// Its lock is taken last: sessions hand their connections over under the
// channel's session lock.
class CLingeringCloser
{
public:
    using SocketPtr = Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket>;

    // How long a lingering connection may go without its peer taking any of
    // what waits for it: the tunnel's own measure of a silent peer. The wait
    // starts over whenever the peer takes some; past it the connection is
    // not worth a descriptor and a step of ours, and the system keeps it.
    static constexpr uint64_t kLimitMs = CPtcpChannel::kSilenceLimitMs;
    // Bytes read and dropped per step, across all connections: peers that
    // flood cannot hold up the thread that steps us (the process-wide closer
    // shares the pump thread with every channel). The connections a step
    // leaves unread come first at the next one, so none waits behind
    // flooding ones for good. Adopting and the teardown read this much per
    // connection.
    static constexpr int kDiscardPerStep = 1 << 20;

    CLingeringCloser();
    // Connections still lingering are closed now, after what their peers sent
    // is read: the system sends the rest behind the end of stream, as after
    // the limit. Cut connections whose peers still have to take bytes go to
    // the process-wide closer: a channel goes right after a cut, and a reset
    // now would drop what crossed the tunnel before it.
    ~CLingeringCloser();

    CLingeringCloser(const CLingeringCloser&) = delete;
    CLingeringCloser& operator=(const CLingeringCloser&) = delete;

    // Takes a connection whose stream ended in order (the last holder of
    // the descriptor): ends its sending side and closes it as soon as that
    // is safe, at once when it already is.
    void adopt(const SocketPtr& socket, uint64_t now);
    // Takes a connection whose stream was cut (the last holder of the
    // descriptor): resets it once its peer has acknowledged everything
    // written to it, at once when it already has, or after the limit without
    // progress.
    void adoptCut(const SocketPtr& socket, uint64_t now);
    // Reads and drops what the peers sent; closes the connections that are
    // done and those whose peer took nothing for the limit.
    void step(uint64_t now);
    // Lingering and cut connections alike.
    int count();
    // Cut connections that the closers of channels gone left waiting, in the
    // closer that lives as long as the process.
    static int handedOverCount();

    void setLimit(uint64_t ms);
    uint64_t limit();
    // What a step may read; kDiscardPerStep unless set. A step reads at least
    // once, and at most one read past it.
    void setStepBudget(int bytes);

private:
    enum class Outcome
    {
        lingers,
        closes,
        resets,
    };
    struct Lingering
    {
        SocketPtr socket;
        // Unacknowledged bytes at the last look.
        int queued;
        // When the peer last took some of them (or the connection came).
        uint64_t lastProgress;
        // Reset, not closed, when done.
        bool cut;
    };

    void take(const Lingering& lingering, uint64_t now);
    // Under the lock. Each reads what the peer sent, at most about budget
    // bytes, and takes what it read off the budget.
    Outcome look(Lingering& lingering, uint64_t now, int& budget);
    Outcome lookAtCut(Lingering& lingering, uint64_t now, int& budget);
    // Bytes read and dropped, -1 once the stream ended or failed.
    int discard(Korvel::NATTraver::Socket& socket, int& budget);
    // Whether the peer took some since the last look, and whether the
    // limit passed since it last did.
    bool pastLimit(Lingering& lingering, int queued, uint64_t now);
    static void finish(Lingering& lingering, Outcome outcome);
    // The process-wide closer's step, a task of the pump pool while it holds
    // connections.
    static bool stepHandedOverTask();
    static void registerHandedOverTask();

    Korvel::Infra::CMutex m_lock;
    std::vector<Lingering> m_lingering;
    uint64_t m_limitMs;
    int m_stepBudget;
    std::unique_ptr<char[]> m_discard;
};

} // namespace Korvel::Tou
