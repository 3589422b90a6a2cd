#include "DatagramOutbox.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>

#include "PtcpLog.h"

namespace Korvel::Tou {

CDatagramOutbox::CDatagramOutbox(int fd) : m_fd(fd), m_count(0), m_holding(false), m_segmenting(true) {}

void CDatagramOutbox::hold()
{
    Infra::CMutexGuard guard(m_mutex);
    m_holding = true;
}

void CDatagramOutbox::release()
{
    Infra::CMutexGuard guard(m_mutex);
    flush();
    m_holding = false;
}

void CDatagramOutbox::write(const ScatterEntry* list, int count)
{
    Infra::CMutexGuard guard(m_mutex);
    if (!m_holding) {
        iovec vectors[4];
        int n = count < 4 ? count : 4;
        for (int i = 0; i < n; ++i) {
            vectors[i] = iovec{const_cast<void*>(list[i].data), list[i].length};
        }
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = vectors;
        message.msg_iovlen = size_t(n);
        ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    if (m_count == kDatagrams) {
        flush();
    }
    uint8_t* datagram = m_bytes[m_count];
    size_t length = 0;
    for (int i = 0; i < count; ++i) {
        if (length + list[i].length > kDatagramBytes) {
            PTCP_LOG(PTCP_ERROR, "%s %d datagram beyond %d bytes not sent\n", __FILE__, __LINE__,
                     int(kDatagramBytes));
            return;
        }
        std::memcpy(datagram + length, list[i].data, list[i].length);
        length += list[i].length;
    }
    m_vectors[m_count] = iovec{datagram, length};
    ++m_count;
}

void CDatagramOutbox::flush()
{
    int count = m_count;
    m_count = 0;
    int first = 0;
    while (first < count) {
        int messages = 0;
        bool segmented = false;
        for (int i = first; i < count; ++messages) {
            // A run: equal sizes, the last possibly shorter, within the 64 KiB
            // a single send can carry.
            size_t size = m_vectors[i].iov_len;
            int end = i + 1;
            size_t total = size;
            while (m_segmenting && end < count && end - i < 64 && m_vectors[end].iov_len <= size &&
                   total + m_vectors[end].iov_len <= 60000) {
                total += m_vectors[end].iov_len;
                bool shorter = m_vectors[end].iov_len < size;
                ++end;
                if (shorter) {
                    break;
                }
            }
            mmsghdr& message = m_messages[messages];
            std::memset(&message, 0, sizeof message);
            message.msg_hdr.msg_iov = &m_vectors[i];
            message.msg_hdr.msg_iovlen = size_t(end - i);
            if (end - i > 1) {
                segmented = true;
                message.msg_hdr.msg_control = m_control[messages];
                message.msg_hdr.msg_controllen = sizeof m_control[messages];
                cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t segment = uint16_t(size);
                std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
            }
            i = end;
        }
        int sent = 0;
        while (sent < messages) {
            int result = ::sendmmsg(m_fd, m_messages + sent, unsigned(messages - sent), MSG_DONTWAIT);
            if (result < 0 && segmented &&
                (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                // Segmentation refused: send the rest one datagram at a time.
                PTCP_LOG(PTCP_WARN, "%s %d UDP segmentation refused (%d), datagrams sent singly\n", __FILE__,
                         __LINE__, errno);
                m_segmenting = false;
                break;
            }
            // A datagram the socket refuses is lost like one lost on the way; the
            // connection's timers resend it. The rest still leave.
            sent += result > 0 ? result : 1;
        }
        if (sent == messages) {
            return;
        }
        // Start again, unsegmented, at the first datagram of the refused send.
        int datagram = first;
        for (int k = 0; k < sent; ++k) {
            datagram += int(m_messages[k].msg_hdr.msg_iovlen);
        }
        first = datagram;
    }
}

} // namespace Korvel::Tou
