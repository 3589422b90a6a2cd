#include "korvel/tou/ptcp/PhonyTcpTransport.h"

#include <algorithm>
#include <cerrno>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>

#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/tou/ptcp/PhonyTcpReactor.h"
#include "korvel/tou/ptcp/PhonyTcpTimer.h"
#include "PtcpLog.h"
#include "DatagramOutbox.h"
#include "DatagramReader.h"

namespace Korvel::Tou {

using Memory::CPacket;
using NATTraver::Address;
using NATTraver::Socket;

namespace {

constexpr int kInitialNextTimeout = 50;

} // namespace

// The thread count is taken and ignored: every transport shares the one
// reactor and the one timer thread.
CPhonyTcpTransport::CPhonyTcpTransport(IPtcpNotify* owner, int /*threadCount*/)
    : m_sock_handle(-1), m_owner(owner), m_tcp(new CPhonyTcp(this)), m_socketPtr(nullptr), m_peer(nullptr),
      m_nextTimeout(0), m_reader(new CDatagramReader(static_cast<IDatagramSink*>(this))), m_started(false),
      m_closing(false), m_outbox(nullptr)
{
}

CPhonyTcpTransport::~CPhonyTcpTransport()
{
    delete m_tcp;
    delete m_peer;
    delete m_socketPtr;
    delete m_reader;
    delete m_outbox;
    m_sock_handle = -1;
}

bool CPhonyTcpTransport::IsValidSockfd(int fd)
{
    // A non-socket descriptor takes O_NONBLOCK too, so the socket type is what
    // tells a socket apart.
    int type = 0;
    socklen_t length = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        PTCP_LOG(PTCP_ERROR, "%s:%d, ioctlsocket failed, invalid socket handle\n", __FILE__, __LINE__);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return true;
}

int CPhonyTcpTransport::bind(int fd)
{
    if (!IsValidSockfd(fd)) {
        PTCP_LOG(PTCP_ERROR, "%s:%d, this fd is not a valid sockfd.\n", __FILE__, __LINE__);
        return -1;
    }
    m_sock_handle = fd;
    delete m_outbox;
    m_outbox = new CDatagramOutbox(fd);
    delete m_socketPtr;
    m_socketPtr = new Memory::TSharedPtr<Socket>(new Socket(fd, false));
    (*m_socketPtr)->setType(Socket::typeDatagram);
    if ((*m_socketPtr)->getFd() != fd) {
        PTCP_LOG(PTCP_ERROR, "%s:%d, m_sock_handle = %d, current socket fd = %d\n", __FILE__, __LINE__,
                 m_sock_handle, (*m_socketPtr)->getFd());
        return -1;
    }
    return 0;
}

bool CPhonyTcpTransport::startTimer()
{
    if (m_started) {
        return true;
    }
    if (!m_socketPtr) {
        PTCP_LOG(PTCP_ERROR, "m_transport->m_socketPtr is NULL!\n");
        return false;
    }
    // Without the timer nothing is ever resent or acknowledged late: a
    // connection that cannot have a slot must not start at all.
    CPhonyTcpTimer::Proc clock(&CPhonyTcpTransport::handleTimeout, this);
    if (!CPhonyTcpTimer::instance()->add(clock)) {
        m_tcp->setError(kPtcpNoTimerSlot);
        return false;
    }
    IReactorImp::Handler handler(&CDatagramReader::recvData, m_reader);
    if (CPhonyTcpReactor::instance()->registFd(m_sock_handle, handler) != 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d regist fd[%d] failed!\n", __FILE__, __LINE__, m_sock_handle);
        CPhonyTcpTimer::instance()->remove(clock);
        m_tcp->setError(kPtcpNoTimerSlot);
        return false;
    }
    m_started = true;
    return true;
}

void CPhonyTcpTransport::stopTimer()
{
    CPhonyTcpTimer::Proc clock(&CPhonyTcpTransport::handleTimeout, this);
    CPhonyTcpReactor::instance()->unregistFd(m_sock_handle);
    if (CPhonyTcpReactor::instance()->isReactorThread()) {
        CPhonyTcpTimer::instance()->removeAndWait(clock);
    } else {
        CPhonyTcpTimer::instance()->remove(clock);
    }
    m_started = false;
}

int CPhonyTcpTransport::doConnect(bool start)
{
    if (!m_socketPtr) {
        PTCP_LOG(PTCP_ERROR, "%s %d invalid process on user , must be bind before listen or connect!\n",
                 __FILE__, __LINE__);
        return -1;
    }
    (*m_socketPtr)->connect(*m_peer, 0);
    if (start && m_tcp->connect() < 0) {
        PTCP_LOG(PTCP_ERROR, "%s:%d, connect ptcp stack failed.\n", __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

int CPhonyTcpTransport::connect(const char* ip, int port)
{
    return open(ip, port, true);
}

int CPhonyTcpTransport::listen(const char* ip, int port)
{
    return open(ip, port, false);
}

int CPhonyTcpTransport::open(const char* ip, int port, bool active)
{
    if (!ip || port <= 0) {
        return -1;
    }
    delete m_peer;
    m_peer = new Address(ip, uint16_t(port));
    if (!m_socketPtr) {
        PTCP_LOG(PTCP_ERROR, "%s %d invalid process on user , must be bind before listen or connect!\n",
                 __FILE__, __LINE__);
        return -1;
    }
    m_nextTimeout = kInitialNextTimeout;
    // Registered first: the connect message must never leave unclocked.
    if (!startTimer()) {
        PTCP_LOG(PTCP_ERROR, "%s %d no timer slot for this connection!this:%p\n", __FILE__, __LINE__,
                 static_cast<void*>(this));
        return -1;
    }
    if (doConnect(active) < 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d do connect failed!this:%p\n", __FILE__, __LINE__,
                 static_cast<void*>(this));
        stopTimer();
        return -1;
    }
    return 0;
}

int CPhonyTcpTransport::send(const CPacket& packet, int /*flags*/)
{
    return m_tcp->send(packet);
}

int CPhonyTcpTransport::recv(CPacket& out, bool peek)
{
    return m_tcp->recv(out, peek);
}

void CPhonyTcpTransport::pop()
{
    m_tcp->pop();
}

int CPhonyTcpTransport::writev(const CPacket* packets, int count, int* sent)
{
    return m_tcp->sendv(packets, count, sent);
}

int CPhonyTcpTransport::readv(void* buffers, int count)
{
    return m_tcp->readv(buffers, count);
}

int CPhonyTcpTransport::getError() const
{
    return m_tcp->getError();
}

bool CPhonyTcpTransport::getQueueStat(PtcpQueueStat* out)
{
    if (!out) {
        return false;
    }
    m_tcp->getQueueStat(out);
    return true;
}

uint64_t CPhonyTcpTransport::lastReceiveTime()
{
    return m_tcp->lastReceiveTime();
}

int CPhonyTcpTransport::setsockopt(int option, int* value, int /*length*/)
{
    if (!value) {
        return -1;
    }
    switch (option) {
    case 0:
        return m_tcp->setOption(3, *value);
    case 1:
    case 3: {
        int name = option == 1 ? SO_SNDBUF : SO_RCVBUF;
        if (::setsockopt(m_sock_handle, SOL_SOCKET, name, value, sizeof(int)) != 0) {
            PTCP_LOG(PTCP_ERROR, "%s %d set sock opt failed!\n", __FILE__, __LINE__);
            return -1;
        }
        return 0;
    }
    case 2:
        return m_tcp->setOption(2, *value);
    case 4:
        return m_tcp->setOption(0, *value);
    case 5:
        return m_tcp->setOption(1, *value);
    case 6:
        return m_tcp->setOption(5, *value);
    case 7:
        return m_tcp->setOption(4, *value);
    case 8:
        return m_tcp->setOption(6, *value);
    default:
        PTCP_LOG(PTCP_ERROR, "%s %d option[%d] is not support!\n", __FILE__, __LINE__, option);
        return -1;
    }
}

int CPhonyTcpTransport::getsockopt(int option, void* value, int /*length*/)
{
    if (!value) {
        return -1;
    }
    static const int kConnectionOption[] = {3, -1, 2, -1, 0, 1, 5, 4};
    if (option < 0 || option >= int(sizeof kConnectionOption / sizeof kConnectionOption[0]) ||
        kConnectionOption[option] < 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d option[%d] is not support!\n", __FILE__, __LINE__, option);
        return -1;
    }
    return m_tcp->getOption(kConnectionOption[option], static_cast<int*>(value));
}

void CPhonyTcpTransport::close()
{
    m_closing = true;
    if (!m_started) {
        // Never registered with either thread: nothing of it can be running.
        delete this;
        return;
    }
    // The reset goes out at once, or with the intake that holds the outbox
    // right now, which releases it before it returns.
    m_tcp->abort();
    stopTimer();
    m_nextTimeout = 0;
    // On a PhonyTcp thread a callback of this transport is still on the stack
    // below us. Both registrations are gone now, so the other thread will not
    // call it again; this thread deletes it once its callback has returned.
    CDeferredCalls::Call deletion(&CPhonyTcpTransport::destroy, this);
    if (CPhonyTcpTimer::instance()->isTimerThread()) {
        CPhonyTcpTimer::instance()->deferDelete(deletion);
        return;
    }
    if (CPhonyTcpReactor::instance()->isReactorThread()) {
        CPhonyTcpReactor::instance()->deferDelete(deletion);
        return;
    }
    delete this;
}

void CPhonyTcpTransport::destroy()
{
    delete this;
}

void CPhonyTcpTransport::handleTimeout(uint64_t /*now*/)
{
    if (m_closing) {
        return;
    }
    int timeout = 0;
    if (!m_tcp->clock_check(&timeout)) {
        PTCP_LOG(PTCP_ERROR, "%s %d get next clock failed!\n", __FILE__, __LINE__);
        return;
    }
    m_tcp->notifyClock();
    if (!m_closing) {
        m_nextTimeout = std::max(timeout, 0);
    }
}

void CPhonyTcpTransport::OnTcpConnected(CPhonyTcp* tcp)
{
    if (tcp == m_tcp && m_owner && !m_closing) {
        m_owner->onConnect(0);
    }
}

void CPhonyTcpTransport::OnTcpDataReady(CPhonyTcp* tcp)
{
    if (tcp == m_tcp && m_owner && !m_closing) {
        m_owner->onReadable();
    }
}

void CPhonyTcpTransport::OnTcpSendReady(CPhonyTcp* tcp)
{
    if (tcp == m_tcp && m_owner && !m_closing) {
        m_owner->onWritable();
    }
}

void CPhonyTcpTransport::OnTcpClosed(CPhonyTcp* tcp, int /*error*/)
{
    if (tcp == m_tcp && m_owner && !m_closing) {
        PTCP_LOG(PTCP_WARN, "CPhonyTcpTransport::OnTcpClosed onException!\n");
        m_owner->onException(0);
    }
}

bool CPhonyTcpTransport::onDatagrams(const uint8_t* const* datagrams, const uint32_t* lengths, int count)
{
    // The answers to datagrams read together leave together, and before the
    // owner hears of the intake: its callbacks need not delay them.
    m_outbox->hold();
    CPhonyTcp::Events events;
    int taken = m_tcp->takePackets(datagrams, lengths, count, &events);
    m_outbox->release();
    m_tcp->deliver(events);
    if (taken == count) {
        return true;
    }
    PTCP_LOG(PTCP_ERROR, "%s %d notify packet failed!\n", __FILE__, __LINE__);
    onReceiveFailure();
    return false;
}

void CPhonyTcpTransport::onReceiveFailure()
{
    if (m_owner && !m_closing) {
        m_owner->onException(0);
    }
}

bool CPhonyTcpTransport::receiving() const
{
    return !m_closing;
}

int CPhonyTcpTransport::TcpWritePacket(CPhonyTcp* tcp, const ScatterEntry* list, int count)
{
    if (tcp != m_tcp || !m_socketPtr || count <= 0) {
        return 0;
    }
    m_outbox->write(list, count);
    return 0;
}

} // namespace Korvel::Tou
