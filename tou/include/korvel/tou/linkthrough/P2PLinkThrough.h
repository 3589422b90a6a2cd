#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "korvel/component/ComPtr.h"
#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgent.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/nattraver/StunClient.h"
#include "korvel/nattraver/StunClientConfig.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/PtcpRemoteInfo.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

class CProxyP2PClient;

// The direct channel states; their log names come from the state-name table.
enum DirectChannelState
{
    kDirectInit = 0,
    kDirectWaitStun = 1,
    kDirectStunStart = 2,
    kDirectStunSucess = 3,
    kDirectStunFail = 4,
    kDirectWaitIce = 5,
    kDirectIceStart = 6,
    kDirectIceSucess = 7,
    kDirectIceFail = 8,
};

// Common base of the attempts that open a direct UDP path to a peer through
// NAT: owns the attempt's socket, learns the local candidates (from the socket
// alone, or by STUN), takes the peer's candidates and runs the ICE check on
// them. The subclasses drive it from their 10 ms steps; the STUN and ICE
// results arrive on the components' own threads and meet the steps only in
// the state word, under the lock.
class CP2PLinkThrough
{
public:
    // Candidates from the socket alone (the client side) or STUN first (the device side).
    enum Mode
    {
        modeStun = 0,
        modeSocketOnly = 1,
    };

    // Flag bits of the state word beside the state in its low byte.
    static constexpr uint32_t kPeerCandidateBit = 1u << 30;
    static constexpr uint32_t kStunConfigBit = 1u << 31;

    static constexpr uint32_t kStunTimeoutMs = 3000;
    static constexpr uint32_t kLocalIceTimeoutMs = 2000;
    static constexpr uint32_t kStunModeIceTimeoutMs = 4000;
    // With port guessing the last peer entry is tried on its port and the 16 above it.
    static constexpr int kGuessPortSpan = 16;

    CP2PLinkThrough(const Memory::TSharedPtr<CProxyP2PClient>& owner, int mode, const char* deviceId,
                    const LinkResultHandler& result, int mediaType, int seq, bool portGuess,
                    uint16_t localPort);
    virtual ~CP2PLinkThrough();

    CP2PLinkThrough(const CP2PLinkThrough&) = delete;
    CP2PLinkThrough& operator=(const CP2PLinkThrough&) = delete;

    bool setStunConfig(const NATTraver::StunClientConfig& config);
    int getState();
    void setState(uint32_t value);
    bool isStunConfigSet();
    bool hasPeerCandidate();
    int getSeq() const { return m_seq; }
    void setSeq(int seq) { m_seq = seq; }

    // The peer's local addresses travel inverted ("IpEncrpt" "true"); they
    // lead the record parseCandidateAddr filled from body and are turned
    // back into addresses here, so the check never aims at their inverses.
    // Returns how many entries were turned back.
    static int decodeLocalCandidates(const BodyMap& body, NATTraver::IceAgentConfig& peer);

    bool startStun(bool invert);
    bool getCandidateAddr(NATTraver::IceAgentConfig& out);
    bool setPeerCandidateAddr(const NATTraver::IceAgentConfig& peer);
    bool startIce(bool invert);

    // Result handlers of the components, on their event-driver threads.
    void onStun(int ok, NATTraver::MappedAddress* mapped, void* user);
    void onIce(int ok, NATTraver::ConnectionInfo* info, void* user);

    const Memory::TSharedPtr<NATTraver::Socket>& getSocket() const { return m_socket; }
    uint16_t getLocalPort() const { return m_localPort; }
    const std::string& getDeviceId() const { return m_deviceId; }
    const std::string& getPeerVersion() const { return m_peerVersion; }
    uint64_t getStartTime() const { return m_startTime; }
    // The device id and the far end of the working pair, as a stream reports
    // them: both texts cut to 63 characters and terminated.
    void getRemoteInfo(PtcpRemoteInfo& out);

protected:
    // The record of a working path; only valid once the state reads Ice Sucess.
    LinkThroughInfo successInfo();
    // The record of a failed attempt: only the local port.
    LinkThroughInfo failureInfo() const;
    // The socket's own address and port; "0.0.0.0" and 0 when it has none.
    void ownAddress(std::string& ip, uint16_t& port);
    // This host's addresses inverted, as they travel in LocalAddr (in the
    // set's text order). With no address known: false, the state Ice Fail.
    bool invertedLocalIps(std::set<std::string>& out);

private:
    // The local candidates once the STUN step is done: the socket's own
    // address, then the address STUN mapped it to when there is one; a fresh
    // local id; the state Stun Sucess.
    void takeLocalCandidates(const NATTraver::MappedAddress* mapped);
    // Makes the component the next step runs on; without it the attempt is
    // in failState.
    template <class T>
    bool makeComponent(Component::TComPtr<T>& holder, const char* failureLine, uint32_t failState);

protected:
    Memory::TSharedPtr<CProxyP2PClient> m_owner;
    std::string m_deviceId;
    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    uint64_t m_startTime;
    NATTraver::ConnectionInfo m_connection;
    LinkResultHandler m_result;
    int m_mediaType;
    int m_seq;
    uint16_t m_localPort;
    std::set<std::string> m_localIps;
    std::string m_peerVersion;
    int m_mode;
    Infra::CMutex m_mutex;
    uint32_t m_stateWord;
    // Released first, by the destructor: their threads call back into the members below.
    Component::TComPtr<NATTraver::IStunClient> m_stunClient;
    Component::TComPtr<NATTraver::IICEAgent> m_iceAgent;
    NATTraver::StunClientConfig m_stunConfig;
    NATTraver::IceAgentConfig m_localConfig;
    NATTraver::IceAgentConfig m_peerConfig;
    bool m_portGuess;
    // The ICE check's limit in socket-only mode, from the link limits at creation.
    uint32_t m_socketOnlyIceMs;
};

} // namespace Korvel::Tou
