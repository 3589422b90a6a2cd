#include "RecvTimer.h"

#include <cerrno>

#include <sys/socket.h>

#include "korvel/nattraver/Socket.h"
#include "korvel/tou/PhonyTcp.h"
#include "korvel/tou/PhonyTcpReactor.h"
#include "korvel/tou/PhonyTcpTimer.h"
#include "korvel/tou/PhonyTcpTransport.h"
#include "PtcpLog.h"

namespace Korvel::Tou {

CRecvTimer::CRecvTimer(CPhonyTcpTransport* transport, int threadCount)
    : m_transport(transport), m_threadCount(threadCount)
{
}

bool CRecvTimer::startTimer()
{
    if (!m_transport->m_socketPtr) {
        PTCP_LOG(PTCP_ERROR, "m_transport->m_socketPtr is NULL!\n");
        return false;
    }
    CPhonyTcpTimer::Proc clock(&CPhonyTcpTransport::handleTimeout, m_transport);
    // Without the timer nothing is ever resent or acknowledged late: a
    // connection that cannot have a slot must not start at all.
    if (!CPhonyTcpTimer::instance()->add(clock)) {
        return false;
    }
    IReactorImp::Handler handler(&CRecvTimer::recvData, this);
    if (CPhonyTcpReactor::instance()->registFd(m_transport->m_sock_handle, handler) != 0) {
        PTCP_LOG(PTCP_ERROR, "%s %d regist fd[%d] failed!\n", __FILE__, __LINE__, m_transport->m_sock_handle);
        CPhonyTcpTimer::instance()->remove(clock);
        return false;
    }
    return true;
}

void CRecvTimer::stopTimer()
{
    if (m_transport->m_socketPtr) {
        CPhonyTcpReactor::instance()->unregistFd(m_transport->m_sock_handle);
    } else {
        PTCP_LOG(PTCP_TRACE, "m_transport->m_socketPtr is NULL!\n");
    }
    CPhonyTcpTimer::Proc clock(&CPhonyTcpTransport::handleTimeout, m_transport);
    if (CPhonyTcpReactor::instance()->isReactorThread()) {
        CPhonyTcpTimer::instance()->removeAndWait(clock);
    } else {
        CPhonyTcpTimer::instance()->remove(clock);
    }
}

bool CRecvTimer::recvData(int fd)
{
    uint8_t buffer[kReceiveBuffer];
    for (;;) {
        // MSG_TRUNC makes the kernel answer the datagram's real length, so a
        // datagram cut to the buffer is recognised instead of being delivered.
        ssize_t length = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                return true;
            }
            PTCP_LOG(PTCP_ERROR, "%s:%d, sock recv failed, act_len = %d\n", __FILE__, __LINE__, int(length));
            if (error == ECONNREFUSED) {
                // The peer's port answered unreachable; the error is consumed and
                // the connection's own timers decide what happens next.
                return true;
            }
            // Any other failure would leave the socket ready for ever.
            if (m_transport->m_owner && !m_transport->m_closing) {
                m_transport->m_owner->onException(0);
            }
            return m_transport->m_closing;
        }
        if (length == 0) {
            return true;
        }
        if (size_t(length) > sizeof buffer) {
            PTCP_LOG(PTCP_WARN, "%s %d datagram of %d bytes cut by the receive buffer, dropped\n", __FILE__,
                     __LINE__, int(length));
            continue;
        }
        bool accepted = m_transport->m_tcp->notifyPacket(buffer, uint32_t(length));
        if (m_transport->m_closing) {
            // The closing thread unregisters the descriptor itself. Answering false
            // would make the reactor unregister the number once more, later, when
            // it may already belong to a new socket.
            return true;
        }
        if (!accepted) {
            PTCP_LOG(PTCP_ERROR, "%s %d notify packet failed!\n", __FILE__, __LINE__);
            if (m_transport->m_owner && !m_transport->m_closing) {
                m_transport->m_owner->onException(0);
            }
            return m_transport->m_closing;
        }
    }
}

} // namespace Korvel::Tou
