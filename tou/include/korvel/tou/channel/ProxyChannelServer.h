#pragma once

#include <cstdint>
#include <string>

#include "korvel/infra/Function.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/ProxyChannel.h"
#include "korvel/tou/channel/ProxyServerConfig.h"
#include "korvel/tou/ptcp/PtcpStatistics.h"

namespace Korvel::Tou {

// The device-side statistics of one channel: its media type, then the
// stream's queue and timing figures.
struct LinkStat
{
    int mediaType;
    PtcpQueueStat queue;
};

// The device's end of one channel: waits on its stream for the client's
// messages, opens a session to a port on the device for each SYN, passes data
// and acknowledgements to the sessions and takes remote options. The pause
// and resume messages drive the device's half of the link switch.
class CProxyChannelServer : public CProxyChannel
{
public:
    // Device-side switch states in the shared switch word.
    enum DeviceSwitchState
    {
        switchStateInit = 0,
        switchStatePauseReceived = 3,
        switchStatePauseAck = 4,
        switchStateResumeReceived = 5,
        switchStatePairedRelay = 9,
        switchStatePairedDirect = 10,
        switchStateWaitSwitchAgain = 11,
        switchStateSwitchBackDirect = 12,
        switchStateSwitchBackRelay = 13,
        switchStateResumeAckSent = 14,
    };

    // (stream id the resume names, stream id of the channel that received it)
    using SwitchHandler = Korvel::Infra::TFunction2<bool, uint32_t, uint32_t>;
    using SocketPtr = Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket>;

    static constexpr uint64_t kConnectLimitMs = 10000;
    static constexpr uint32_t kKeepAliveEvery = 5;

    CProxyChannelServer(const std::string& deviceId, const SocketPtr& socket,
                        const Korvel::NATTraver::ConnectionInfo& addresses, int mediaType,
                        const Korvel::Memory::TSharedPtr<CProxyServerConfig>& options, int linkType,
                        const SwitchHandler& switchHandler);
    ~CProxyChannelServer() override;

    void heartbeat();
    // False when the channel is dead and must be released.
    bool longTimeTaskDeal(uint64_t now);
    void onPtcpData(uint64_t now, uint32_t channelId);
    bool createTcpSession(const char* host, uint16_t port, uint32_t sessionId);
    void onTouCommand(int option, int value);
    void setSwitchChannelId(uint32_t id);
    bool switchChannel();
    void procLinkSwitch();
    void sessionCheck();
    bool getLinkStat(LinkStat& out);
    int getMediaType() const { return m_mediaType; }
    // From the client's pause on, the channel is in a switch until it is back
    // at switchStateInit.
    bool isSwitching() { return getSwitchState() >= switchStatePauseReceived; }

protected:
    void onControlMessage(const TouMessage& message) override;

private:
    void onResume(uint32_t channelId);

    int m_mediaType;
    SwitchHandler m_switchHandler;
    // Touched only under the switch lock.
    uint32_t m_switchChannelId;
    Korvel::Memory::TSharedPtr<CProxyServerConfig> m_options;
};

} // namespace Korvel::Tou
