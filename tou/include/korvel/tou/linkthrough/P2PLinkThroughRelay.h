#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "korvel/component/ComPtr.h"
#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgent.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/nattraver/StunClientConfig.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/P2PConfig.h"
#include "korvel/tou/p2psdk/P2PRequest.h"
#include "korvel/tou/p2psdk/RelayAgentInfo.h"

namespace Korvel::Tou {

class CP2PSDKChannelClient;

enum RelayChannelState
{
    kRelayInit = 0,
    kRelayGetRelayStart = 1,
    kRelayGetRelaySuccess = 2,
    kRelayGetRelayFail = 3,
    kRelayAgentStart = 4,
    kRelayAgentSuccess = 5,
    kRelayAgentFail = 6,
    kRelayStunStart = 7,
    kRelayStunSuccess = 8,
    kRelayStunFail = 9,
    kRelayBindTokenStart = 10,
    kRelayBindTokenSuccess = 11,
    kRelayBindTokenFail = 12,
    kRelayBindSent = 13,
    kRelayBound = 14,
    kRelayIceWaitConfig = 16,
    kRelayIceStart = 17,
    kRelayIceSucess = 18,
    kRelayIceFail = 19,
};

// The relay attempt: from a socket of its own it asks the signalling server
// for a relay server, the relay server for an agent and a token, binds itself
// to the agent with the token and then asks the device, through the
// signalling server, to meet it there. The log lines call it CRelayChannel.
class CP2PLinkThroughRelay
{
public:
    CP2PLinkThroughRelay(const char* deviceId, const P2PConfig& server, const LinkResultHandler& result,
                         int mediaType, uint16_t localPort);
    ~CP2PLinkThroughRelay();

    CP2PLinkThroughRelay(const CP2PLinkThroughRelay&) = delete;
    CP2PLinkThroughRelay& operator=(const CP2PLinkThroughRelay&) = delete;

    // One step, every 10 ms on the link-through thread.
    void heartbeat(uint64_t nowMs);
    // The device's version as its direct answer gave it ("" for an old device).
    void setPeerVersion(const std::string& version);
    int getState();
    // The time limits count from here (Korvel::Infra::monotonicMilliseconds).
    uint64_t getStartTime() const { return m_startTime; }
    bool getRelaySvrAddr(RelayAgentInfo& out);
    // Copies of the agent (from the answer to /relay/agent) and of the mapped
    // address record; false while the record names no address.
    bool getRelayAgentInfo(RelayAgentInfo& out) const;
    bool getMappedAddress(RelayAgentInfo& out) const;

    // Asks the relay server to let the agent go (KVGET /relay/unbind/<token>);
    // only once the relay server granted an agent and its token is known,
    // and only once: a later call sends nothing. The answer is only logged.
    bool unbind();
    // The agent carries the link that was chosen: it stays bound when this
    // attempt ends. Without this call an attempt that got an agent unbinds it
    // as it goes (unless it already did), however it ends, so the relay
    // server does not hold it until its own timeout.
    void keepAgent() { m_agentKept = true; }

    // The ICE agent's result handler, on its event-driver thread.
    void onIce(int result, NATTraver::ConnectionInfo* info, void* user);
    // What the ICE check was handed (a zero limit before it starts), so a
    // test can run the same check under a clock of its own.
    NATTraver::IceAgentConfig iceCheckConfig();

private:
    void setState(int state);
    bool onRelayResponse(const P2PResponse& response);
    void send(const P2PConfig& target, P2PRequest& request, const char* pathWord, int waitState,
              uint64_t nowMs);
    void sendOnlineRelay(uint64_t nowMs);
    void sendRelayAgent(uint64_t nowMs);
    void sendBind(uint64_t nowMs);
    void sendRelayChannel(uint64_t nowMs);
    void sendP2PChannel(uint64_t nowMs);
    // A wait for an answer: past the resend time the request goes again (resendState), past the
    // attempt's limit it fails (failState).
    void waitAnswer(uint64_t nowMs, int resendState, int failState, int level, const char* timeoutText);
    void onWaitRelayConfig(uint64_t nowMs);
    void onWaitAgentConfig(uint64_t nowMs);
    void onWaitStartInfo(uint64_t nowMs);
    void onICEWaitConfig(uint64_t nowMs);
    void onBindSucess(uint64_t nowMs);
    bool setRelayAgentInfo(const RelayAgentInfo& agent);
    void startIce();
    void reportFailure(int state);
    void addType(BodyMap& body) const;
    P2PConfig targetOf(const std::string& host, int port) const;
    // KVGET /relay/unbind/<token> to the relay server, beside the step's request.
    bool sendUnbind(const std::string& token);
    // A 200 to /relay/agent after the attempt took another one.
    void onLateAgentAnswer(const P2PResponse& response);

    P2PConfig m_config;
    Infra::CMutex m_mutex;
    uint32_t m_stateWord;
    int m_seq;
    // The sequence number of the /relay/agent request (0 before it went):
    // its resends carry it too, and an answer to a copy may come after the
    // attempt took the first.
    int m_agentSeq;
    RelayAgentInfo m_relayServer;
    NATTraver::StunClientConfig m_bindTarget;
    // Released first, by the destructor: its thread calls onIce with this object.
    Component::TComPtr<NATTraver::IICEAgent> m_iceAgent;
    RelayAgentInfo m_mappedAddress;
    RelayAgentInfo m_agent;
    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    std::string m_deviceId;
    NATTraver::IceAgentConfig m_localConfig;
    NATTraver::IceAgentConfig m_peerConfig;
    NATTraver::ConnectionInfo m_connection;
    LinkResultHandler m_result;
    uint64_t m_startTime;
    uint64_t m_nextSendTime;
    std::map<int, std::string> m_pending;
    Memory::TSharedPtr<CP2PSDKChannelClient> m_channelClient;
    int m_interval;
    int m_mediaType;
    uint16_t m_localPort;
    std::string m_peerVersion;
    bool m_peerVersionKnown;
    bool m_agentKept;
    bool m_agentLetGo;
    uint32_t m_limitMs;
    uint32_t m_iceLimitMs;
};

} // namespace Korvel::Tou
