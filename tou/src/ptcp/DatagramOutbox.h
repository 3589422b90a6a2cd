#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "korvel/infra/Mutex.h"
#include "korvel/tou/ptcp/ScatterEntry.h"

namespace Korvel::Tou {

// The datagrams one connection writes while it takes in datagrams read
// together: held from the start of that intake to its end and then sent in
// one system call. Every datagram written meanwhile, on any thread, waits
// here, so none overtakes another.
class CDatagramOutbox
{
public:
    enum
    {
        // About two answers per datagram read in a batch fit; a full box
        // leaves early.
        kDatagrams = 32,
        kDatagramBytes = 2048,
    };

    explicit CDatagramOutbox(int fd);
    CDatagramOutbox(const CDatagramOutbox&) = delete;
    CDatagramOutbox& operator=(const CDatagramOutbox&) = delete;

    // From now on datagrams are held.
    void hold();
    // Sends what is held; later datagrams go out at once again.
    void release();
    // Holds the datagram or, outside a hold, sends it at once. A datagram the
    // socket refuses is lost like one lost on the way: the connection's timers
    // resend it.
    void write(const ScatterEntry* list, int count);

private:
    void flush();

    int m_fd;
    uint8_t m_bytes[kDatagrams][kDatagramBytes];
    iovec m_vectors[kDatagrams];
    mmsghdr m_messages[kDatagrams];
    int m_count;
    bool m_holding;
    // Guards the box and every send, so a datagram written while a flush is
    // under way leaves after the flushed ones.
    Infra::CMutex m_mutex;
    // Runs of datagrams of one size leave as one send that the kernel cuts
    // into those same datagrams (UDP segmentation); a socket or device that
    // refuses it turns it off for good.
    bool m_segmenting;
    // Aligned for the header the kernel reads from the front of each.
    alignas(cmsghdr) char m_control[kDatagrams][CMSG_SPACE(sizeof(uint16_t))];
};

} // namespace Korvel::Tou
