#pragma once

#include <atomic>
#include <cstdint>

#include "korvel/memory/Packet.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/ptcp/DatagramSink.h"
#include "korvel/tou/ptcp/PhonyTcpNotify.h"
#include "korvel/tou/ptcp/PtcpNotify.h"
#include "korvel/tou/ptcp/PtcpStatistics.h"

namespace Korvel::NATTraver {
class Address;
class Socket;
} // namespace Korvel::NATTraver

namespace Korvel::Tou {

class CPhonyTcp;
class CDatagramOutbox;
class CDatagramReader;

// Joins one PhonyTcp connection to the UDP socket of its link and to the two
// process-wide PhonyTcp threads, and passes its events to the PTCP channel.
class CPhonyTcpTransport : public IPhonyTcpNotify, private IDatagramSink
{
public:
    // Error set when the timer has no slot left for another connection
    // (WSAENOBUFS).
    enum
    {
        kPtcpNoTimerSlot = 10055
    };

    CPhonyTcpTransport(IPtcpNotify* owner, int threadCount);
    ~CPhonyTcpTransport() override;
    CPhonyTcpTransport(const CPhonyTcpTransport&) = delete;
    CPhonyTcpTransport& operator=(const CPhonyTcpTransport&) = delete;

    int bind(int fd);
    static bool IsValidSockfd(int fd);
    int connect(const char* ip, int port);
    int listen(const char* ip, int port);
    int send(const Memory::CPacket& packet, int flags);
    int recv(Memory::CPacket& out, bool peek);
    void pop();
    int writev(const Memory::CPacket* packets, int count, int* sent);
    int readv(void* buffers, int count);
    int getError() const;
    bool getQueueStat(PtcpQueueStat* out);
    // See CPhonyTcp::lastReceiveTime.
    uint64_t lastReceiveTime();
    int setsockopt(int option, int* value, int length);
    int getsockopt(int option, void* value, int length);
    // Leaves both threads and deletes the transport; when called on one of the
    // PhonyTcp threads the deletion waits for the timer's next pass.
    void close();
    void handleTimeout(uint64_t now);

    CPhonyTcp* connection() { return m_tcp; }
    int nextTimeout() const { return m_nextTimeout.load(); }

    void OnTcpConnected(CPhonyTcp* tcp) override;
    void OnTcpDataReady(CPhonyTcp* tcp) override;
    void OnTcpSendReady(CPhonyTcp* tcp) override;
    void OnTcpClosed(CPhonyTcp* tcp, int error) override;
    int TcpWritePacket(CPhonyTcp* tcp, const ScatterEntry* list, int count) override;

private:
    bool onDatagrams(const uint8_t* const* datagrams, const uint32_t* lengths, int count) override;
    void onReceiveFailure() override;
    bool receiving() const override;
    // Ends the transport once no callback of it is running.
    void destroy();
    // Active (connect) or passive (listen) open towards the peer.
    int open(const char* ip, int port, bool active);
    int doConnect(bool start);
    bool startTimer();
    void stopTimer();

    int m_sock_handle;
    IPtcpNotify* m_owner;
    CPhonyTcp* m_tcp;
    Memory::TSharedPtr<NATTraver::Socket>* m_socketPtr;
    NATTraver::Address* m_peer;
    // Written by the timer thread, read by any.
    std::atomic<int> m_nextTimeout;
    CDatagramReader* m_reader;
    bool m_started;
    std::atomic<bool> m_closing;
    // Every datagram of the connection leaves through it; while the reactor
    // feeds received datagrams in, the answers are held and leave together.
    // Made by bind.
    CDatagramOutbox* m_outbox;
};

} // namespace Korvel::Tou
