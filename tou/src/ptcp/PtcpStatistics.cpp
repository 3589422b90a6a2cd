#include "korvel/tou/ptcp/PtcpStatistics.h"

namespace Korvel::Tou {

void resetPtcpStatistics(PtcpStatisticsBlock* block, uint64_t now)
{
    if (!block) {
        return;
    }
    block->baseTime = now;
    block->stats.bytesQueued = 0;
    block->stats.bytesRead = 0;
    block->stats.reserved1 = 0;
    block->stats.reserved2 = 0;
    block->stats.sendRate = 0;
    block->stats.recvRate = 0;
}

void computePtcpRates(PtcpStatistics* stats, uint64_t elapsedMs)
{
    if (!stats) {
        return;
    }
    if (elapsedMs == 0) {
        stats->sendRate = 0;
        stats->recvRate = 0;
        return;
    }
    double period = double(elapsedMs) * 1024.0;
    stats->sendRate = double(stats->bytesQueued) * 8.0 * 1000.0 / period;
    stats->recvRate = double(stats->bytesRead) * 8.0 * 1000.0 / period;
}

} // namespace Korvel::Tou
