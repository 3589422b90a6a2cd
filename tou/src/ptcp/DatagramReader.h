#pragma once

#include "korvel/tou/ptcp/DatagramSink.h"

namespace Korvel::Tou {

// The reactor's handler of one connection's socket: reads the datagrams that
// are waiting, in batches, and hands the whole ones to its sink.
class CDatagramReader
{
public:
    // One datagram: a receiver reads at most this much; longer ones are cut.
    enum
    {
        kReceiveBuffer = 2048,
        kBatch = 16
    };

    explicit CDatagramReader(IDatagramSink* sink);

    // The reactor's handler: false asks the reactor to stop watching fd.
    bool recvData(int fd);

private:
    IDatagramSink* m_sink;
};

} // namespace Korvel::Tou
