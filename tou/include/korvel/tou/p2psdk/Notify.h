#pragma once

#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

// The owner of a signalling object: the object reports events, the requests
// it receives and the answers it reads. Every call does nothing unless
// overridden; they come on the signalling object's thread.
class INotify
{
public:
    virtual ~INotify() = default;
    // 0: the object has closed and is about to free itself. 1 online,
    // 2 offline, 3 unauthorized, 4 forbidden (from a device's login).
    virtual void onEvent(int event) { (void)event; }
    virtual void onRequest(const P2PRequest& request) { (void)request; }
    virtual void onResponse(const P2PResponse& response) { (void)response; }
};

} // namespace Korvel::Tou
