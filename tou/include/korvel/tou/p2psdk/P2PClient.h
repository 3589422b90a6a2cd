#pragma once

#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

class INotify;

// The client side of the signalling SDK. The probes and the information
// queries are synchronous, run on the caller's thread on sockets of their own
// and block for up to their time limit; sendRequest is answered later through
// the owner's onResponse.
class IP2PClient
{
public:
    // Ends the object's life: the owner hears onEvent(0), then the object
    // frees itself. Nothing may use it afterwards.
    virtual void close() = 0;
    // Asks the P2P server whether it is there (200).
    virtual bool isServerOnline(const P2PConfig& server, int timeoutMs) = 0;
    // Finds the device's signalling server ("US") through the P2P server and
    // asks it whether the device is there (200). Up to twice timeoutMs.
    virtual bool isDeviceOnline(const P2PConfig& server, const char* deviceId, int timeoutMs) = 0;
    // Sends request signed (when auth) with the server's clock as last learned;
    // seq 0 gets a new one, written back. True when the send did not fail.
    virtual bool sendRequest(const P2PConfig& target, P2PRequest& request, bool auth) = 0;
    // The device's information text: from its signalling server within
    // timeoutMs, then from the device on the LAN within 300 ms, whose answer
    // wins. buf holds one whole, terminated answer or, when neither came,
    // what it held before. True when either answered.
    virtual bool getDeviceInfo(const P2PConfig& server, const char* deviceId, int bufLen, char* buf,
                               int timeoutMs) = 0;
    // The server half of getDeviceInfo: a body shorter than bufLen is copied
    // and terminated ("Buffer Overflow" and buf untouched otherwise).
    virtual bool getFromServer(const P2PConfig& server, const char* deviceId, int bufLen, char* buf,
                               int timeoutMs) = 0;
    // The LAN half: an unsigned broadcast, the first answer from anyone.
    virtual bool getFromDevice(const char* deviceId, int bufLen, char* buf, int timeoutMs) = 0;

protected:
    // Freed only through close.
    virtual ~IP2PClient() = default;
};

// Switches the codec to the "KV" method words and makes a client reporting to
// owner; null for a null owner.
IP2PClient* createP2PClient(INotify* owner);

// The deleter of a shared signalling object: closes it, and it frees itself.
template <class T> struct P2PDeleter
{
    void operator()(T* object) const
    {
        if (object != nullptr) {
            object->close();
        }
    }
};

} // namespace Korvel::Tou
