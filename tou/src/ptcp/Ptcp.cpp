#include "korvel/tou/ptcp/Ptcp.h"

#include "korvel/infra/Time.h"
#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/tou/ptcp/PhonyTcpTransport.h"
#include "PtcpLog.h"

namespace Korvel::Tou {

CPtcp::CPtcp(IPtcpNotify* owner, int threadCount) : m_cell(new CPhonyTcpTransport*(nullptr))
{
    *m_cell = new CPhonyTcpTransport(owner, threadCount);
}

CPtcp::~CPtcp()
{
    PTCP_LOG(PTCP_TRACE, "~~CPtcp [%p]\r\n", static_cast<void*>(this));
    delete m_cell;
}

int CPtcp::bind(int fd)
{
    return (*m_cell)->bind(fd);
}

int CPtcp::listen(const char* ip, int port)
{
    return (*m_cell)->listen(ip, port);
}

int CPtcp::connect(const char* ip, int port)
{
    return (*m_cell)->connect(ip, port);
}

int CPtcp::send(const char* /*data*/, int /*length*/, int /*flags*/)
{
    PTCP_LOG(PTCP_ERROR, "%s:%d,  un-implement now.\n", __FILE__, __LINE__);
    return -1;
}

int CPtcp::send(const Memory::CPacket& packet, int flags)
{
    return (*m_cell)->send(packet, flags);
}

int CPtcp::recv(Memory::CPacket& out, bool peek)
{
    return (*m_cell)->recv(out, peek);
}

void CPtcp::pop()
{
    (*m_cell)->pop();
}

int CPtcp::writev(const Memory::CPacket* packets, int count, int* sent)
{
    return (*m_cell)->writev(packets, count, sent);
}

int CPtcp::readv(void* buffers, int count)
{
    return (*m_cell)->readv(buffers, count);
}

int CPtcp::setsockopt(int option, int* value, int length)
{
    return (*m_cell)->setsockopt(option, value, length);
}

int CPtcp::getsockopt(int option, void* value, int length)
{
    return (*m_cell)->getsockopt(option, value, length);
}

int CPtcp::getError()
{
    return (*m_cell)->getError();
}

int CPtcp::perform(PtcpStatistics* out, bool reset)
{
    if (!out) {
        PTCP_LOG(PTCP_ERROR, "%s %d Invalid param!\n", __FILE__, __LINE__);
        return -1;
    }
    CPhonyTcp* tcp = (*m_cell)->connection();
    // Copied under the connection's lock: the counters move on two threads.
    PtcpStatisticsBlock block{};
    tcp->getStatistics(&block);
    *out = block.stats;
    uint64_t now = Infra::monotonicMilliseconds();
    computePtcpRates(out, now >= block.baseTime ? now - block.baseTime : 0);
    if (reset) {
        tcp->resetStatistics();
    }
    return 0;
}

bool CPtcp::getQueueStat(PtcpQueueStat* out)
{
    return (*m_cell)->getQueueStat(out);
}

uint64_t CPtcp::lastReceiveTime()
{
    return m_cell && *m_cell ? (*m_cell)->lastReceiveTime() : 0;
}

void CPtcp::close()
{
    if (m_cell && *m_cell) {
        (*m_cell)->close();
        *m_cell = nullptr;
    }
    delete this;
}

} // namespace Korvel::Tou
