#pragma once

#include <cstdint>

namespace Korvel::Tou {

// Traffic snapshot of one PhonyTcp connection (88 bytes). The rates are in
// kilobits per second, 1 kilobit being 1024 bits.
struct PtcpStatistics
{
    uint64_t bytesQueued;
    uint64_t bytesRead;
    uint64_t reserved1;
    uint64_t reserved2;
    uint32_t sendBufferFree;
    uint32_t recvBufferFree;
    uint32_t reserved3[3];
    uint32_t sendWindow;
    uint32_t bytesInFlight;
    uint32_t reserved4;
    uint32_t smoothedRtt;
    uint32_t rto;
    double sendRate;
    double recvRate;
};
static_assert(sizeof(PtcpStatistics) == 88, "PtcpStatistics is an 88-byte record");

// The statistics block a connection keeps: its base time and the counters.
struct PtcpStatisticsBlock
{
    uint64_t baseTime;
    PtcpStatistics stats;
};

// Queue figures of the sending side.
struct PtcpQueueStat
{
    uint32_t reserved1;
    uint32_t sendRate;
    uint32_t smoothedRtt;
    uint32_t reserved2;
    uint64_t oldestAge;
    uint32_t sendBufferSize;
    uint32_t sendBufferFree;
};

// Restarts the rate period: base time = now, byte counters and rates cleared.
void resetPtcpStatistics(PtcpStatisticsBlock* block, uint64_t now);

// Fills the two rates of a snapshot from its byte counters and the time since
// the base time; a period of 0 ms reports rates of 0.
void computePtcpRates(PtcpStatistics* stats, uint64_t elapsedMs);

} // namespace Korvel::Tou
