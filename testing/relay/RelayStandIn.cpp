#include "RelayStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "WireText.h"

namespace Korvel::Testing {

CRelayStandIn::CRelayStandIn(const std::string& bindIp, uint16_t port) : m_ip(bindIp)
{
    m_fd = bindUdpSocket(bindIp, port, m_port);
    if (m_fd < 0) {
        m_port = 0;
        return;
    }
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

CRelayStandIn::~CRelayStandIn()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (Agent& agent : m_agents) {
        if (agent.fd >= 0) {
            ::close(agent.fd);
        }
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string CRelayStandIn::address() const
{
    return m_ip + ":" + std::to_string(m_port);
}

std::vector<CRelayStandIn::Request> CRelayStandIn::requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

bool CRelayStandIn::waitForRequests(const std::string& pathPrefix, size_t count, int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t n = 0;
        for (const Request& r : requests()) {
            n += r.path.rfind(pathPrefix, 0) == 0 ? 1 : 0;
        }
        if (n >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CRelayStandIn::record(const Request& request)
{
    if (m_trace) {
        std::printf("relay %s %s %s CSeq %d from %s:%u\n", request.target.c_str(), request.method.c_str(),
                    request.path.c_str(), request.cseq, request.fromIp.c_str(), request.fromPort);
        std::fflush(stdout);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.push_back(request);
}

bool CRelayStandIn::admit(int cseq)
{
    if (m_unauthorizedOnce.exchange(false)) {
        return false;
    }
    if (!m_unauthorizedFirst) {
        return true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_seenCSeq.emplace(cseq, true).second;
}

void CRelayStandIn::sendTo(int fd, const Endpoint& to, const std::string& bytes)
{
    sendDatagram(fd, to.ip, to.port, bytes);
}

void CRelayStandIn::run()
{
    while (m_running) {
        // Agents let go while serving are dropped here, between polls, so the
        // descriptors below stay in step with m_agents.
        for (auto it = m_agents.begin(); it != m_agents.end();) {
            it = it->fd < 0 ? m_agents.erase(it) : it + 1;
        }
        std::vector<pollfd> fds;
        fds.push_back(pollfd{m_fd, short(m_serverPaused ? 0 : POLLIN), 0});
        for (const Agent& agent : m_agents) {
            fds.push_back(pollfd{agent.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 10) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            serveServer();
        }
        // Agents made while serving the server socket are polled next time.
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) && m_agents[i - 1].fd >= 0) {
                serveAgent(m_agents[i - 1]);
            }
        }
    }
}

void CRelayStandIn::serveServer()
{
    std::string bytes, ip;
    uint16_t port = 0;
    while (receiveDatagram(m_fd, bytes, ip, port)) {
        WireMessage msg;
        if (!parseWire(bytes, msg) || msg.isResponse) {
            continue;
        }
        record(Request{"server", msg.method, msg.path, msg.cseq, msg.body, ip, port});
        if (m_dropAll) {
            continue;
        }
        const Endpoint from{ip, port};
        const bool hold = msg.path == "/relay/agent" && m_holdFirstAgentAnswer && !firstAgentRequestHeld();
        if (!hold && !admit(msg.cseq)) {
            sendTo(m_fd, from, wireAnswer(msg.cseq, 401, "Unauthorized"));
            continue;
        }
        if (msg.path == "/relay/agent") {
            if (m_agentStatus != 0 && m_agentStatus != 200) {
                sendTo(m_fd, from, wireAnswer(msg.cseq, m_agentStatus, "Relay Error"));
                continue;
            }
            // A resend whose first copy was answered late: the sender takes
            // whichever answer comes first, so both name the same agent.
            const std::string copyKey = ip + ":" + std::to_string(port) + " " + std::to_string(msg.cseq);
            const auto granted = m_granted.find(copyKey);
            if (granted != m_granted.end() && !m_agentPerCopy) {
                sendTo(m_fd, from, granted->second);
                continue;
            }
            Agent agent;
            agent.fd = bindUdpSocket(m_ip, 0, agent.port);
            if (agent.fd < 0) {
                sendTo(m_fd, from, wireAnswer(msg.cseq, 503, "No Agent"));
                continue;
            }
            agent.token = "tok" + std::to_string(m_nextToken++);
            const std::string body =
                wireBody({{"Agent", agentHost() + ":" + std::to_string(agent.port)}, {"Token", agent.token}});
            m_agents.push_back(agent);
            ++m_held;
            m_granted[copyKey] = wireAnswer(msg.cseq, 200, "OK", body);
            if (hold) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_firstAgentRequestHeld = true;
                m_heldTo = from;
                m_heldAnswer = m_granted[copyKey];
                continue;
            }
            sendTo(m_fd, from, m_granted[copyKey]);
        } else if (msg.path.rfind("/relay/unbind/", 0) == 0) {
            const bool held = unbindAgent(msg.path.substr(std::string("/relay/unbind/").size()));
            sendTo(m_fd, from,
                   held ? wireAnswer(msg.cseq, 200, "OK") : wireAnswer(msg.cseq, 404, "Not Found"));
        } else {
            sendTo(m_fd, from, wireAnswer(msg.cseq, 404, "Not Found"));
        }
    }
}

bool CRelayStandIn::firstAgentRequestHeld() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_firstAgentRequestHeld;
}

void CRelayStandIn::setAgentHost(const std::string& host)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_agentHost = host;
}

std::string CRelayStandIn::agentHost() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_agentHost.empty() ? m_ip : m_agentHost;
}

bool CRelayStandIn::releaseHeldAgentAnswer()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_heldAnswer.empty()) {
        return false;
    }
    // A datagram sent from this thread beside the serving one: the socket
    // takes both.
    sendTo(m_fd, m_heldTo, m_heldAnswer);
    m_heldAnswer.clear();
    return true;
}

bool CRelayStandIn::unbindAgent(const std::string& token)
{
    for (Agent& agent : m_agents) {
        if (agent.fd >= 0 && agent.token == token) {
            ::close(agent.fd);
            agent.fd = -1;
            --m_held;
            return true;
        }
    }
    return false;
}

void CRelayStandIn::serveAgent(Agent& agent)
{
    std::string bytes, ip;
    uint16_t port = 0;
    while (receiveDatagram(agent.fd, bytes, ip, port)) {
        const Endpoint from{ip, port};
        WireMessage msg;
        const bool bind =
            parseWire(bytes, msg) && !msg.isResponse && msg.path == "/relay/start/" + agent.token;
        if (bind) {
            record(Request{agent.token, msg.method, msg.path, msg.cseq, msg.body, ip, port});
            if (m_dropAll) {
                continue;
            }
            if (!admit(msg.cseq)) {
                sendTo(agent.fd, from, wireAnswer(msg.cseq, 401, "Unauthorized"));
                continue;
            }
            const int status = m_bindStatus;
            if (status < 0) {
                continue;
            }
            if (status != 0 && status != 200) {
                sendTo(agent.fd, from, wireAnswer(msg.cseq, status, "Bind Refused"));
                continue;
            }
            agent.client = from;
            sendTo(agent.fd, from, wireAnswer(msg.cseq, 200, "OK"));
            continue;
        }
        const bool fromClient = agent.client.known() && agent.client.ip == ip && agent.client.port == port;
        if (fromClient) {
            if (agent.device.known()) {
                // Counted first: the echo may be back before the send returns.
                ++m_toDevice;
                sendTo(agent.fd, agent.device, bytes);
            }
            continue;
        }
        if (!agent.device.known()) {
            agent.device = from;
        }
        if (agent.device.ip == ip && agent.device.port == port && agent.client.known()) {
            ++m_toClient;
            sendTo(agent.fd, agent.client, bytes);
        }
    }
}

} // namespace Korvel::Testing
