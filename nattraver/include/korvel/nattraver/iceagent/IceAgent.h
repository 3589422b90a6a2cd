#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgent.h"
#include "korvel/nattraver/NATEventDriver.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/nattraver/iceagent/IceSession.h"
#include "korvel/nattraver/stunclient/SCLink.h"

namespace Korvel::NATTraver {

// Runs one check session per candidate address and port from a single socket, adds sessions
// for peers that answer from addresses nobody named, and reports the first path that
// completes its three-way check.
class CICEAgent : public IICEAgent
{
public:
    enum State
    {
        stateIdle = 0,
        stateChecking = 1,
        stateSuccess = 6,
        stateFailure = 7,
        stateFinished = 8,
        stateNoSession = 9,
    };

    static constexpr uint32_t kMaxTimeoutMs = 10000;
    // Port guessing tries 17 ports; a wider range from a garbled answer is cut to this.
    static constexpr int kMaxPortsPerCandidate = 17;

    class CFactory : public IICEAgent::IFactory
    {
    public:
        static CFactory& instance();
        ~CFactory() override;
        const char* className() override;
        IICEAgent* create() override;

    private:
        CFactory();
    };

    CICEAgent();
    ~CICEAgent() override;

    void destroy() override;
    Infra::CModuleVersion version() override;

    bool setConfig(const IceAgentConfig* config) override;
    bool setConnInfoHandler(ConnectionInfoHandler handler, void* userData) override;
    bool startConnectCheck() override;
    bool setInvertMode() override;

    // The event procedure; public so that a check can be driven by hand with chosen times.
    bool heartbeat(uint64_t now);
    // Creates the sessions as startConnectCheck does, without attaching to the driver.
    bool beginCheck(uint64_t now);
    int detectLocal(std::vector<int>& ports, const IceCandidate& candidate);

    int getState();

    // The check without a socket: datagrams go to sink, and come in only
    // through onDatagram (the socket is no longer read). With heartbeat(now)
    // and beginCheck(now) a whole check runs in memory under a chosen clock.
    void setDatagramSink(const CSCLink::DatagramSink& sink);
    // One datagram as it arrived (still inverted when the check inverts).
    void onDatagram(const uint8_t* data, int len, const Address& from, uint64_t now);

    // What a test needs to see of the sessions: index -> (remote ip, remote port, state).
    struct SessionView
    {
        int index;
        std::string ip;
        int port;
        int state;
    };
    std::vector<SessionView> sessions() const;

private:
    void checkSessions(uint64_t now);
    void recvMessage(uint64_t now);
    // One datagram in a buffer of this agent's own, inverted in place when the check inverts.
    void dealDatagram(uint8_t* buffer, int n, const Address& from, uint64_t now);
    void addSession(const char* host, uint16_t port, uint64_t now);

    Memory::TSharedPtr<Socket> m_socket;
    ConnectionInfoHandler m_handler;
    void* m_userData;
    IceAgentConfig m_config;
    ConnectionInfo m_result;
    int m_state;
    std::map<int, Memory::TSharedPtr<CICESession>> m_sessions;
    Infra::CMutex m_mutex;
    Memory::TSharedPtr<CSCLink> m_link;
    std::set<std::string> m_remoteIps;
    int m_nextIndex;
    Memory::TSharedPtr<CNATEventDriver> m_driver;
    bool m_invert;
};

} // namespace Korvel::NATTraver
