#pragma once

namespace Korvel::Tou {

class CPhonyTcpTransport;

// The reactor's handler object of one transport: reads its socket's datagrams
// and feeds them to the connection, and starts and stops the transport's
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

    CRecvTimer(CPhonyTcpTransport* transport, int threadCount);

    bool startTimer();
    void stopTimer();
    bool recvData(int fd);

    CPhonyTcpTransport* m_transport;
    int m_threadCount;
};

} // namespace Korvel::Tou
