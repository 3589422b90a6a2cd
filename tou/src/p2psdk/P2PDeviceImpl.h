#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/p2psdk/MsgFilter.h"
#include "korvel/tou/p2psdk/P2PDevice.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/UdpClient.h"

namespace Korvel::Tou {

class INotify;
class CProxyServerConfig;

// The camera's end of the signalling protocol over one CUdpClient: finds its
// signalling server through the P2P server, registers there, keeps the
// registration with heartbeats, hands forwarded requests (once each) to its
// owner, sends the owner's answers and answers LAN clients. Everything but
// the owner's calls runs on the "udp client thread".
class CP2PDeviceImpl : public IP2PDevice, public IUdpClientNotify
{
public:
    enum State
    {
        stateIdle = 0,
        stateGetServer = 1,
        stateRegistering = 2,
        stateOnline = 3,
    };

    // The longest device information, and the longest text sent or read.
    static constexpr size_t kMaxInfoLength = 8192;
    static constexpr int kQueryTimeoutMs = 3000;
    static constexpr int kRetrySeconds = 10;
    static constexpr int kHeartbeatWaitSeconds = 1;
    static constexpr int kHeartbeatPauseSeconds = 20;
    static constexpr int kHeartbeatSends = 3;
    static constexpr int64_t kDisconnectSeconds = 75;

    // Milliseconds of the device's clock, and the arming of its one-shot timer.
    using Clock = std::function<uint64_t()>;
    using ArmTimer = std::function<void(int seconds)>;
    // A send on the main socket: (bytes, length, destination) -> bytes sent,
    // 0 would block, -1 failure.
    using Send = std::function<int(const char* data, int length, const NATTraver::Address& to)>;

    CP2PDeviceImpl(const char* deviceId, INotify* owner,
                   const Memory::TSharedPtr<CProxyServerConfig>& options);

    void close() override;
    bool start(const P2PConfig& config) override;
    bool stop() override;
    bool isOnline() override;
    bool sendResponse(const P2PResponse& response, const Memory::TSharedPtr<NATTraver::Socket>& socket,
                      const NATTraver::Address* peer) override;
    bool setDeviceInfo(const char* info) override;

    void onPacket() override;
    void onBroadCast() override;
    int onClose() override;
    void onTimer() override;

    // Tests run the heartbeat rhythm and the filter on a clock of their own,
    // and see the timer armed instead of waiting for it (then they call
    // onTimer themselves). Set before start.
    void setTestClock(Clock clock, ArmTimer armTimer);
    // Tests take the main socket's sends (heartbeats, answers through the
    // server, LAN answers) themselves, and may hand the device a datagram
    // through onServerDatagram before the send returns. Set before start.
    void setTestSend(Send send);
    // One datagram read from the main socket, terminated at length: only the
    // signalling server's own are taken, its answers to heartbeats and the
    // requests it forwards, and only while online: a device registering or
    // stopped has no heartbeat out and no owner to hand a request to.
    void onServerDatagram(const char* data, int length, const NATTraver::Address& from);
    // The limit of each registration query (kQueryTimeoutMs unless set): a
    // test on a busy machine lets it run as long as an answer may take, since
    // a query ends at its answer. Set before start.
    void setQueryLimit(int ms) { m_queryLimitMs = ms; }

    int getState() const { return m_state; }
    bool heartbeatAnswered() const { return m_heartbeatAnswered; }
    // Seconds of the device's clock at the server's last word (registration or a heartbeat's 200).
    int64_t lastAnswerSeconds() const { return m_lastAnswerTime; }
    uint16_t lanPort() const { return m_lanPort; }
    // The socket the device registers and answers from.
    Memory::TSharedPtr<NATTraver::Socket> mainSocket() const { return m_udp->getSocket(); }

    bool readDSAddr();
    void writeDSAddr();

private:
    ~CP2PDeviceImpl() override;

    bool getServer(int& status);
    bool setupDevice(int& status);
    void sendHeatbeat();
    int sendOnMain(const char* data, int length, const NATTraver::Address& to);
    void armTimer(int seconds);
    int64_t nowSeconds() const;
    void reportRefusal(int status);
    bool dsEndpoint(std::string& address, int& port);
    // The LAN answer to an info request, built under the info lock.
    std::string lanInfoAnswer();
    std::string heartbeatText(const std::string& info) const;
    void onLanDatagram(const std::string& text, const NATTraver::Address& from);
    void onServerRequest(const P2PHttpMsg& msg, const NATTraver::Address& from);

    CUdpClient* m_udp;
    std::string m_deviceId;
    INotify* m_owner;
    std::atomic<int> m_state;
    // Guards m_config and the signalling server's endpoint.
    mutable Infra::CMutex m_configLock;
    P2PConfig m_config;
    std::string m_dsAddress;
    int m_dsPort;
    std::atomic<bool> m_startRequested;
    std::atomic<bool> m_stopRequested;
    std::atomic<int64_t> m_lastAnswerTime;
    CMsgFilter m_msgFilter;
    std::atomic<bool> m_heartbeatAnswered;
    Infra::CMutex m_infoLock;
    std::string m_deviceInfo;
    bool m_broadcastBound;
    Memory::TSharedPtr<CProxyServerConfig> m_options;
    // Sends since the last answered round; each device keeps its own, so two
    // devices in one process keep their own rhythm. Only the timer's thread
    // touches it.
    int m_heartbeatRetries;
    uint16_t m_lanPort;
    Clock m_clock;
    ArmTimer m_armTimer;
    Send m_send;
    int m_queryLimitMs;
};

} // namespace Korvel::Tou
