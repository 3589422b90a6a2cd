#pragma once

#include "korvel/tou/ptcp/DatagramSink.h"
#include "korvel/tou/ptcp/PhonyTcpTimer.h"

namespace Korvel::Tou {

// The reactor's handler object of one connection's socket: reads its
// datagrams into its sink, and starts and stops the connection's
// registrations with both PhonyTcp threads.
class CRecvTimer
{
public:
    // One datagram: a receiver reads at most this much; longer ones are cut.
    enum
    {
        kReceiveBuffer = 2048,
        kBatch = 16
    };

    CRecvTimer(IDatagramSink* sink, int threadCount);

    // Clocks the connection with the timer and reads fd on the reactor; false
    // (and nothing registered) when either refuses.
    bool startTimer(int fd, const CPhonyTcpTimer::Proc& clock);
    void stopTimer(int fd, const CPhonyTcpTimer::Proc& clock);
    bool recvData(int fd);

private:
    IDatagramSink* m_sink;
    int m_threadCount;
};

} // namespace Korvel::Tou
