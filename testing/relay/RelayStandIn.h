#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Korvel::Testing {

// A relay server and its agents for tests, on UDP sockets of one address.
//   KVGET /relay/agent        a new agent socket and token; 200 with
//                             <Agent>ip:port</Agent><Token>T</Token>; a copy
//                             (same CSeq, same sender) of one it granted gets
//                             the same answer and no second agent
//   KVGET /relay/unbind/T     the agent of token T is let go (its socket
//                             closed); 200, or 404 for a token it does not hold
// An agent pairs two ends: a KVPOST /relay/start/T from C makes C the client
// (200, CSeq echoed, each time one comes); the first datagram from anyone
// else makes that sender the device and goes on to C; afterwards C's
// datagrams go to the device and the device's to C, unchanged, from the
// agent's socket. Answers echo the request's CSeq.
class CRelayStandIn
{
public:
    struct Request
    {
        std::string target; // "server" or the agent's token
        std::string method;
        std::string path;
        int cseq = 0;
        std::string body;
        std::string fromIp;
        uint16_t fromPort = 0;
    };

    // Binds bindIp:port (0: a free port); port() is 0 when that failed.
    explicit CRelayStandIn(const std::string& bindIp = "127.0.0.1", uint16_t port = 0);
    ~CRelayStandIn();

    CRelayStandIn(const CRelayStandIn&) = delete;
    CRelayStandIn& operator=(const CRelayStandIn&) = delete;

    uint16_t port() const { return m_port; }
    // "ip:port" of the relay server, as /online/relay names it.
    std::string address() const;

    // Fault switches: answer nothing; the first copy of every CSeq gets 401.
    void setDropAll(bool on) { m_dropAll = on; }
    void setUnauthorizedFirst(bool on) { m_unauthorizedFirst = on; }
    // Only the next request gets 401, whatever its CSeq: a server that asks
    // for credentials once.
    void setUnauthorizedOnce(bool on) { m_unauthorizedOnce = on; }
    // A fixed status for /relay/agent in place of the usual 200 (0: the usual).
    void setAgentStatus(int status) { m_agentStatus = status; }
    // The same for the bind (/relay/start/T) at an agent; -1: no answer.
    void setBindStatus(int status) { m_bindStatus = status; }
    // A server that takes every copy of /relay/agent as a new request and
    // grants each its own agent.
    void setAgentPerCopy(bool on) { m_agentPerCopy = on; }
    // While paused the server socket is not read: requests wait in the
    // socket's queue and are served, in order, once it goes on.
    void setServerPaused(bool on) { m_serverPaused = on; }
    // A server slow with the first /relay/agent it reads: that request is
    // granted its agent, but the answer waits for releaseHeldAgentAnswer(),
    // after the answers to later copies. The 401 switches pass it by: the
    // next request is the one they refuse.
    void setHoldFirstAgentAnswer(bool on) { m_holdFirstAgentAnswer = on; }
    // Sends the held answer to its sender; false when none is held.
    bool releaseHeldAgentAnswer();
    // Agents granted from now on are named by host in the answers ("" : by
    // the stand-in's own address); they still listen on that address.
    void setAgentHost(const std::string& host);

    std::vector<Request> requests() const;
    bool waitForRequests(const std::string& pathPrefix, size_t count, int timeoutMs) const;
    // Datagrams the agents passed on, each way.
    uint64_t forwardedToDevice() const { return m_toDevice; }
    uint64_t forwardedToClient() const { return m_toClient; }
    // Agents made and not yet let go by an unbind.
    size_t agentsHeld() const { return m_held; }

    // Optional printing of every request, for the program run by hand.
    void setTrace(bool on) { m_trace = on; }

private:
    struct Endpoint
    {
        std::string ip;
        uint16_t port = 0;
        bool known() const { return port != 0; }
    };
    struct Agent
    {
        int fd = -1;
        uint16_t port = 0;
        std::string token;
        Endpoint client;
        Endpoint device;
    };

    void run();
    void serveServer();
    void serveAgent(Agent& agent);
    bool unbindAgent(const std::string& token);
    bool admit(int cseq);
    bool firstAgentRequestHeld() const;
    std::string agentHost() const;
    void record(const Request& request);
    void sendTo(int fd, const Endpoint& to, const std::string& bytes);

    std::string m_ip;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_dropAll{false};
    std::atomic<bool> m_unauthorizedFirst{false};
    std::atomic<bool> m_unauthorizedOnce{false};
    std::atomic<int> m_agentStatus{0};
    std::atomic<int> m_bindStatus{0};
    std::atomic<bool> m_agentPerCopy{false};
    std::atomic<bool> m_serverPaused{false};
    std::atomic<bool> m_holdFirstAgentAnswer{false};
    std::atomic<bool> m_trace{false};
    std::atomic<uint64_t> m_toDevice{0};
    std::atomic<uint64_t> m_toClient{0};
    std::atomic<size_t> m_held{0};
    int m_nextToken = 1;
    mutable std::mutex m_lock;
    std::vector<Request> m_requests;
    std::map<int, bool> m_seenCSeq;
    std::vector<Agent> m_agents; // only the serving thread touches it
    // The answer to each granted /relay/agent by "ip:port CSeq" of its
    // sender; only the serving thread touches it.
    std::map<std::string, std::string> m_granted;
    // Under m_lock: whether the first /relay/agent was held (it stays set
    // once its answer went), and that answer until it goes.
    bool m_firstAgentRequestHeld = false;
    Endpoint m_heldTo;
    std::string m_heldAnswer;
    std::string m_agentHost; // under m_lock
    std::thread m_thread;
};

} // namespace Korvel::Testing
