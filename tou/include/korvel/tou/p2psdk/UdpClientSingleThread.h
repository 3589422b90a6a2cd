#pragma once

#include "korvel/tou/channel/ProxySingleThread.h"

namespace Korvel::Tou {

// The process-wide "udp client thread": every 10 ms it runs the poll tasks of
// all signalling UDP clients. A task removed while a pass runs (a client
// closed from its own callback) is only marked and is erased after the pass,
// so a callback may close, even destroy, its client.
class CUdpClientSingleThread : public CProxySingleThread
{
public:
    // Made and started on first use, thread-safely; never destroyed, so a
    // client closed while the process ends still finds it.
    static CUdpClientSingleThread* instance();

private:
    CUdpClientSingleThread();
};

} // namespace Korvel::Tou
