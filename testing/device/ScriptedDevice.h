#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/component/ComPtr.h"
#include "korvel/nattraver/IceAgent.h"

namespace Korvel::Testing {

// A device for the link-through tests: no device-side library code, only the
// wire texts and an ICE agent. It registers its main socket with the
// signalling server and answers what the server forwards:
//   p2p-channel    100 Trying, then 200 Server Nat Info! with Identify and
//                  PubAddr (its link socket's address, or the one the
//                  server's STUN answer named), "version" unless it plays an
//                  old device; then an ICE check from the link socket toward
//                  the request's PubAddr (and, when asked, its LocalAddr)
//   relay-channel  200 Server Nat Info! with the request's CSeq, from the
//                  link socket to the request's agentAddr
//   local-channel  (broadcast to its LAN port) 200 OK with CSeq 0, from the
//                  link socket to the sender
// Outside a check it echoes every other datagram on the link socket back to
// its sender, so a test can see bytes cross the path.
class CScriptedDevice
{
public:
    struct Options
    {
        std::string deviceId = "D1";
        std::string bindIp = "127.0.0.1";
        std::string serverIp = "127.0.0.1";
        uint16_t serverPort = 0;
        // Empty: an old device that sends no version (and checks without inversion).
        std::string version = "5.0.0";
        // 0: no LAN listener.
        uint16_t lanPort = 0;
        // Learn PubAddr from a STUN binding to the server, as a device behind NAT must.
        bool stun = false;
        // Also check the client's LocalAddr texts (inverted on the wire). Off on
        // loopback: they name the host's real interfaces.
        bool useLocalAddr = false;
        uint32_t iceTimeoutMs = 4000;
        // -1: checks inverted exactly when a version is sent; 0 or 1 forces it.
        int invertChecks = -1;
        // Run the ICE check at all; off, the device is silent to the client's checks.
        bool runChecks = true;
        // Announced as PubAddr in place of the link socket's address ("ip:port").
        std::string advertise;
    };

    explicit CScriptedDevice(const Options& options);
    ~CScriptedDevice();

    CScriptedDevice(const CScriptedDevice&) = delete;
    CScriptedDevice& operator=(const CScriptedDevice&) = delete;

    bool ok() const { return m_linkFd >= 0 && m_mainFd >= 0; }
    uint16_t linkPort() const { return m_linkPort; }
    uint16_t mainPort() const { return m_mainPort; }
    // Requests the device has read ("p2p-channel", "relay-channel", "local-channel").
    std::vector<std::string> requests() const;
    bool waitForRequest(const std::string& operation, int timeoutMs) const;
    // Datagrams echoed on the link socket, and ICE results (1 success, 0 failure).
    uint64_t echoed() const { return m_echoed; }
    int iceResult() const { return m_iceResult; }

private:
    void run();
    void serveMain();
    void serveLan();
    void serveLink();
    void answerP2P(int cseq, const std::string& body);
    void answerRelay(int cseq, const std::string& body);
    void learnPublicAddress();
    static void onIce(int result, NATTraver::ConnectionInfo* info, void* user);

    Options m_options;
    int m_mainFd = -1;
    int m_linkFd = -1;
    int m_lanFd = -1;
    uint16_t m_mainPort = 0;
    uint16_t m_linkPort = 0;
    std::string m_pubIp;
    uint16_t m_pubPort = 0;
    uint8_t m_localId[8] = {};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_checking{false};
    std::atomic<int> m_iceResult{-1};
    std::atomic<uint64_t> m_echoed{0};
    Component::TComPtr<NATTraver::IICEAgent> m_agent;
    Component::TComPtr<NATTraver::IICEAgent> m_finishedAgent;
    uint64_t m_lastHeartbeatMs = 0;
    int m_checkedCSeq = 0;
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace Korvel::Testing
