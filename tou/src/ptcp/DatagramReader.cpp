#include "DatagramReader.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

#include "PtcpLog.h"

namespace Korvel::Tou {

CDatagramReader::CDatagramReader(IDatagramSink* sink) : m_sink(sink) {}

bool CDatagramReader::recvData(int fd)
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
            if (!m_sink->receiving()) {
                return true;
            }
            m_sink->onReceiveFailure();
            return !m_sink->receiving();
        }
        const uint8_t* whole[kBatch];
        uint32_t lengths[kBatch];
        int wholeCount = 0;
        for (int i = 0; i < count; ++i) {
            // A datagram longer than the buffer arrives cut, flagged MSG_TRUNC;
            // delivering its head as a whole packet would corrupt the stream.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
                PTCP_LOG(PTCP_WARN, "%s %d datagram cut by the %d-byte receive buffer, dropped\n", __FILE__,
                         __LINE__, int(kReceiveBuffer));
                continue;
            }
            if (messages[i].msg_len == 0) {
                continue;
            }
            whole[wholeCount] = buffers[i];
            lengths[wholeCount] = messages[i].msg_len;
            ++wholeCount;
        }
        if (wholeCount > 0) {
            bool accepted = m_sink->onDatagrams(whole, lengths, wholeCount);
            if (!m_sink->receiving()) {
                // The closing thread unregisters the descriptor itself. Answering false
                // would make the reactor unregister the number once more, later, when
                // it may already belong to a new socket.
                return true;
            }
            if (!accepted) {
                return false;
            }
        }
        if (count < kBatch) {
            return true;
        }
    }
}

} // namespace Korvel::Tou
