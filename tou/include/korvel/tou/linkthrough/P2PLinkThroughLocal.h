#pragma once

#include <cstdint>
#include <string>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

class CP2PSDKChannelClient;

enum LocalChannelState
{
    kLocalInit = 0,
    kLocalWait = 1,
    kLocalSuccess = 2,
    kLocalFail = 3,
};

// The LAN attempt: broadcasts a local-channel request for the device from a
// socket of its own; the first 200 answer makes that socket, with the
// answering address as its remote end, a path of link type 0.
class CP2PLinkThroughLocal
{
public:
    CP2PLinkThroughLocal(const char* deviceId, const LinkResultHandler& result, int mediaType,
                         uint16_t localPort);
    ~CP2PLinkThroughLocal();

    CP2PLinkThroughLocal(const CP2PLinkThroughLocal&) = delete;
    CP2PLinkThroughLocal& operator=(const CP2PLinkThroughLocal&) = delete;

    // One step, every 10 ms on the link-through thread.
    void heartbeat(uint64_t nowMs);
    int getState();
    // The time limits count from here (Korvel::Infra::monotonicMilliseconds).
    uint64_t getStartTime() const { return m_startTime; }

private:
    void setState(int state);
    void sendBroadcast(uint64_t nowMs);
    void onChannelWait(uint64_t nowMs);
    bool onResponse(const P2PResponse& response);

    Infra::CMutex m_mutex;
    int m_state;
    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    std::string m_deviceId;
    NATTraver::ConnectionInfo m_connection;
    LinkResultHandler m_result;
    Memory::TSharedPtr<CP2PSDKChannelClient> m_channelClient;
    int m_mediaType;
    uint16_t m_localPort;
    uint64_t m_startTime;
    uint64_t m_nextSendTime;
    int m_interval;
    std::string m_target;
    uint16_t m_targetPort;
    uint32_t m_limitMs;
};

} // namespace Korvel::Tou
