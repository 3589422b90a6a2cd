#pragma once

#include "korvel/memory/Packet.h"
#include "korvel/tou/ptcp/PtcpNotify.h"
#include "korvel/tou/ptcp/PtcpStatistics.h"

namespace Korvel::Tou {

class CPhonyTcpTransport;

// The handle through which a PTCP channel owns one PhonyTcp connection: a
// small socket-like face over the transport. close() ends it and deletes the
// handle itself.
class CPtcp
{
public:
    CPtcp(IPtcpNotify* owner, int threadCount);
    virtual ~CPtcp();
    CPtcp(const CPtcp&) = delete;
    CPtcp& operator=(const CPtcp&) = delete;

    int bind(int fd);
    int listen(const char* ip, int port);
    int connect(const char* ip, int port);
    int send(const char* data, int length, int flags);
    int send(const Memory::CPacket& packet, int flags);
    int recv(Memory::CPacket& out, bool peek);
    void pop();
    int writev(const Memory::CPacket* packets, int count, int* sent);
    int readv(void* buffers, int count);
    int setsockopt(int option, int* value, int length);
    int getsockopt(int option, void* value, int length);
    int getError();
    int perform(PtcpStatistics* out, bool reset);
    bool getQueueStat(PtcpQueueStat* out);
    // When the last datagram of the peer reached the connection, on the
    // connection's clock (the system's monotonic milliseconds unless a test
    // set another); 0 once closed.
    uint64_t lastReceiveTime();
    void close();

    CPhonyTcpTransport* transport() { return m_cell ? *m_cell : nullptr; }

private:
    CPhonyTcpTransport** m_cell;
};

// The deleter of a channel's shared pointer to its handle: nothing, since
// the handle deletes itself in close(); the pointer only counts references.
struct PTCPDeleter
{
    void operator()(CPtcp*) const {}
};

} // namespace Korvel::Tou
