#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "korvel/tou/p2psdk/P2PClient.h"
#include "korvel/tou/p2psdk/UdpClient.h"

namespace Korvel::Tou {

class INotify;

// The signalling client over a CUdpClient whose poll on the "udp client
// thread" hands every answer read to the owner.
class CP2PClientImpl : public IP2PClient, public IUdpClientNotify
{
public:
    // Where getFromDevice broadcasts unless told otherwise.
    static constexpr const char* kLanBroadcastHost = "255.255.255.255";
    // How long the LAN half of getDeviceInfo listens unless told otherwise.
    static constexpr int kDeviceInfoLanMs = 300;

    explicit CP2PClientImpl(INotify* owner);

    void close() override;
    bool isServerOnline(const P2PConfig& server, int timeoutMs) override;
    bool isDeviceOnline(const P2PConfig& server, const char* deviceId, int timeoutMs) override;
    bool sendRequest(const P2PConfig& target, P2PRequest& request, bool auth) override;
    bool getDeviceInfo(const P2PConfig& server, const char* deviceId, int bufLen, char* buf,
                       int timeoutMs) override;
    bool getFromServer(const P2PConfig& server, const char* deviceId, int bufLen, char* buf,
                       int timeoutMs) override;
    bool getFromDevice(const char* deviceId, int bufLen, char* buf, int timeoutMs) override;

    void onPacket() override;
    int onClose() override;

    // Tests aim the LAN query at a loopback broadcast address and a port of
    // their own.
    void setLanTarget(const std::string& host, uint16_t port);
    // How long getDeviceInfo's LAN half listens (kDeviceInfoLanMs unless
    // set): on a busy machine a test lets it wait as long as an answer may
    // take, since it ends at the first answer.
    void setDeviceInfoWait(int ms) { m_deviceInfoLanMs = ms; }
    int clockOffset() const { return m_clockOffset; }

private:
    ~CP2PClientImpl() override;

    // The device's signalling server from the P2P server's "US" entry.
    bool findDeviceServer(const P2PConfig& server, const char* deviceId, int timeoutMs, std::string& host,
                          int& port);
    // Whether host:port answers the signed GET of path with 200; nothing when
    // no answer came.
    std::optional<bool> probe(const P2PConfig& server, const std::string& path, const std::string& host,
                              int port, int timeoutMs);

    INotify* m_owner;
    CUdpClient* m_udp;
    std::atomic<int> m_clockOffset;
    std::string m_lanHost;
    uint16_t m_lanPort;
    int m_deviceInfoLanMs;
};

} // namespace Korvel::Tou
