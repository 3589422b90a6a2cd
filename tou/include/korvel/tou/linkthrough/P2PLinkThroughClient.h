#pragma once

#include <cstdint>

#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/linkthrough/P2PLinkThrough.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

class CP2PSDKChannelClient;

// The direct attempt: asks the device, through the signalling server, for
// its candidates with a p2p-channel request carrying this side's addresses,
// then runs the ICE check toward them from its own socket. A working pair
// makes that socket a path of link type 1. The device's version is reported
// as soon as its answer brings it.
class CP2PLinkThroughClient : public CP2PLinkThrough
{
public:
    static constexpr const char* kVersion = "5.0.0";
    static constexpr unsigned kMaxLocalAddr = 12;

    CP2PLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& p2p, const char* deviceId,
                          const LinkResultHandler& result, const PeerVersionHandler& version, bool portGuess,
                          uint16_t localPort, int mediaType);
    ~CP2PLinkThroughClient() override;

    // One step, every 10 ms on the link-through thread.
    void heartbeat();
    // The same at a given time (Korvel::Infra::monotonicMilliseconds), for
    // stepping the schedule and the limit under a chosen clock.
    void heartbeat(uint64_t nowMs);
    bool onP2PResponse(const P2PResponse& response);

private:
    void onChannelStateStunSucess();
    void onChannelStateIceWaitConfig();
    void onChannelStateUnvalid(int state);
    void reportFailure();

    Memory::TSharedPtr<CP2PSDKChannelClient> m_channelClient;
    uint64_t m_sendTime;
    int m_interval;
    PeerVersionHandler m_versionHandler;
    uint32_t m_limitMs;
    // The time of the step being taken.
    uint64_t m_now;
};

} // namespace Korvel::Tou
