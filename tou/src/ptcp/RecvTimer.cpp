#include "RecvTimer.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

#include "korvel/nattraver/Socket.h"
#include "korvel/tou/ptcp/PhonyTcp.h"
#include "korvel/tou/ptcp/PhonyTcpReactor.h"
#include "korvel/tou/ptcp/PhonyTcpTimer.h"
#include "korvel/tou/ptcp/PhonyTcpTransport.h"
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
    // Datagrams are taken in batches: one system call for up to kBatch of
    // them instead of one each. Each still gets its own 2048-byte buffer.
    uint8_t buffers[kBatch][kReceiveBuffer];
    iovec vectors[kBatch];
    mmsghdr messages[kBatch];
    for (;;) {
        for (int i = 0; i < kBatch; ++i) {
            vectors[i].iov_base = buffers[i];
            vectors[i].iov_len = kReceiveBuffer;
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int count = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                return true;
            }
            PTCP_LOG(PTCP_ERROR, "%s:%d, sock recv failed, act_len = %d\n", __FILE__, __LINE__, count);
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
        for (int i = 0; i < count; ++i) {
            uint32_t length = messages[i].msg_len;
            // A datagram longer than the buffer arrives cut, flagged MSG_TRUNC;
            // delivering its head as a whole packet would corrupt the stream.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
                PTCP_LOG(PTCP_WARN, "%s %d datagram cut by the %d-byte receive buffer, dropped\n", __FILE__,
                         __LINE__, int(kReceiveBuffer));
                continue;
            }
            if (length == 0) {
                continue;
            }
            bool accepted = m_transport->m_tcp->notifyPacket(buffers[i], length);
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
        if (count < kBatch) {
            return true;
        }
    }
}

} // namespace Korvel::Tou
