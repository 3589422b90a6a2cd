#pragma once

#include <cstdint>
#include <string>

#include "korvel/infra/Function.h"
#include "korvel/memory/SharedPtr.h"
#include <memory>

#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/channel/ProxyChannel.h"
#include "korvel/tou/channel/LinkSource.h"
#include "korvel/tou/channel/ProxyClientConfig.h"
#include "korvel/tou/channel/TouIdGenerator.h"

namespace Korvel::Tou {

// (device id, remote address, remote port, local address, local port, link type)
using TraversalInfoHandler =
    Korvel::Infra::TFunction6<void, const char*, const char*, int, const char*, int, int>;

struct ChannelTarget
{
    P2PConfig config;
    int mediaType = 0;
    std::string deviceId;
};

// The client's end of one tunnel: runs the stream to the device, opens one
// session per player connection, dispatches what the device sends, watches
// its sessions and keeps the stream alive. A relayed channel may later move
// onto a direct link (the link-switch operations).
class CProxyChannelClient : public CProxyChannel
{
public:
    enum LinkSwitchState
    {
        switchStateInit = 0,
        switchStateIceCheck = 1,
        switchStateReady = 2,
        switchStatePause = 3,
        switchStatePauseAck = 4,
        switchStateResume = 5,
        switchStateResumeAckTimeout = 6,
        switchStateResumeRelay = 7,
        switchStateResumeSuccess = 8,
    };

    static constexpr uint64_t kConnectLimitMs = 10000;
    static constexpr uint64_t kFirstSwitchDelayMs = 5000;
    static constexpr uint64_t kTraversalReportDelayMs = 120000;
    static constexpr uint32_t kKeepAliveEvery = 5;
    static constexpr uint64_t kSwitchLinkLimitMs = 10000;
    static constexpr uint64_t kSwitchAckLimitMs = 2000;
    static constexpr uint64_t kSwitchRetryStepMs = 10000;
    static constexpr uint64_t kSwitchRetryMaxMs = 30000;
    static constexpr uint32_t kMaxSwitchAttempts = 3;
    // A device that keeps answering "SINV" gets the same player connection
    // under a new id this many times; then the connection is closed.
    static constexpr int kMaxSessionRecreations = 3;

    CProxyChannelClient(const LinkThroughInfo& link, int linkType, const P2PConfig& config,
                        const Korvel::Memory::TSharedPtr<CProxyClientConfig>& options,
                        const TraversalInfoHandler& traversalHandler);
    ~CProxyChannelClient() override;

    // The channel's periodic work; it calls no one outside the tunnel, so the
    // core may run it under its channel lock.
    void heartbeat();
    // False when the channel is dead and must be released.
    bool longTimeTaskDeal(uint64_t now);
    // Adopts the accepted connection fd; it is closed by its session.
    bool createTcpSession(int fd, const char* host, uint16_t port);
    void onPtcpData(uint64_t now, uint32_t channelId);
    void sessionCheck();
    bool setRemoteOption(int option, int value);
    // Whether the application's path report is due: once, a while after the
    // channel was made, while it is not disconnected.
    bool traversalReportDue(uint64_t now);
    // Calls the application's path report once, when it is due. The
    // handler may call back into the proxy client with its handle, so the
    // core calls this with none of its locks held.
    void reportTraversalInfo(uint64_t now);
    // How long after its creation a channel reports its path
    // (kTraversalReportDelayMs unless a test shortens it); returns the old delay.
    static uint64_t setTraversalReportDelay(uint64_t ms);
    void updateChannelState();

    // The link switch.
    bool canLinkSwitch();
    void startLinkSwitch();
    // Each attempt that ends, or cannot start, puts the next one further off.
    void delayNextSwitch(uint64_t now);
    void queryLinkState(uint64_t now);
    void procLinkSwitch(uint64_t now);
    bool procLinkSwitchException(uint64_t now, int state);
    void useSwitchChannel();
    void dropSwitchChannel();
    int sendDataInSwitchChannel(const Korvel::Memory::CPacket& packet);
    bool sendResume(uint32_t channelId) override;
    bool sendKeepAlive() override;

    static bool isPeerSupportLinkSwitchAndLocalP2P(const std::string& version);
    static uint32_t createSessionId();
    // The session id scheme, for tests that inject draws.
    static CTouIdGenerator& sessionIdGenerator();

protected:
    CPtcpChannel* streamFor(uint32_t streamId) override;
    void onControlMessage(const TouMessage& message) override;

private:
    bool createTcpSession(int fd, const std::string& host, uint16_t port, int recreations);
    void onPauseAck(uint32_t channelId);
    void onResumeAck();
    // The fallback: the device resumes its relayed channel on the relay.
    void resumeOnRelay(uint64_t now);
    bool hasSwitchStream();
    void releaseSwitchStream();

    ChannelTarget m_target;
    std::shared_ptr<ILinkSource> m_switchLink;
    uint64_t m_nextSwitchTime;
    uint64_t m_switchRetryInterval;
    StreamPtr m_switchStream;
    uint64_t m_pauseTime;
    uint32_t m_peerChannelId;
    uint64_t m_relayResumeTime;
    uint64_t m_switchStartTime;
    bool m_peerSupportsSwitch;
    uint32_t m_switchAttempts;
    Korvel::Memory::TSharedPtr<CProxyClientConfig> m_config;
    TraversalInfoHandler m_traversalHandler;
    bool m_traversalPending;
};

} // namespace Korvel::Tou
