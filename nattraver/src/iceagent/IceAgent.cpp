#include "korvel/nattraver/iceagent/IceAgent.h"

#include <algorithm>
#include <cstring>

#include "korvel/infra/Random.h"
#include "korvel/infra/Time.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::NATTraver {

namespace {

constexpr int kMaxPort = 65535;

std::string remoteIpOf(const CICESession& session)
{
    char ip[128] = {};
    session.getRemoteIp(ip, sizeof(ip));
    return ip;
}

} // namespace

CICEAgent::CFactory& CICEAgent::CFactory::instance()
{
    static CFactory factory;
    return factory;
}

CICEAgent::CFactory::CFactory()
{
    enrollFactory(IICEAgent::interfaceId());
}

CICEAgent::CFactory::~CFactory()
{
    withdrawFactory(IICEAgent::interfaceId());
}

const char* CICEAgent::CFactory::className()
{
    return "Local";
}

IICEAgent* CICEAgent::CFactory::create()
{
    return new CICEAgent();
}

CICEAgent::CICEAgent()
    : m_userData(nullptr), m_config(), m_result(), m_state(stateIdle), m_link(new CSCLink()), m_nextIndex(0),
      m_driver(new CNATEventDriver()), m_invert(false)
{
}

CICEAgent::~CICEAgent()
{
    m_driver->stop();
    KORVEL_NAT_LOG(3, "<ICE> CICEAgent::~CICEAgent() this [%p]!!!\n", static_cast<void*>(this));
}

void CICEAgent::destroy()
{
    delete this;
}

Infra::CModuleVersion CICEAgent::version()
{
    return Infra::CModuleVersion("ICEAgent", 1, 1, 1, "$Version$", "Jun 21 2016");
}

int CICEAgent::getState()
{
    Infra::CMutexGuard guard(m_mutex);
    return m_state;
}

bool CICEAgent::setConfig(const IceAgentConfig* config)
{
    if (getState() != stateIdle) {
        KORVEL_NAT_LOG(1, "CICEAgent::setConfig have already setConfig!\n");
        return false;
    }
    if (config == nullptr || config->socket < 0) {
        return false;
    }
    Infra::CMutexGuard guard(m_mutex);
    m_config = *config;
    if (m_config.timeoutMs > kMaxTimeoutMs) {
        m_config.timeoutMs = kMaxTimeoutMs;
    }
    // The count and the texts come from the peer's answer: never walk past the table or a
    // host field.
    m_config.count = std::clamp(m_config.count, 0, kIceMaxCandidates);
    for (IceCandidate& entry : m_config.entries) {
        entry.host[sizeof(entry.host) - 1] = '\0';
    }
    m_socket.reset(new Socket(config->socket, false));
    m_link->setSocket(config->socket);
    m_link->setLocalId(m_config.localId);
    return true;
}

bool CICEAgent::setConnInfoHandler(ConnectionInfoHandler handler, void* userData)
{
    Infra::CMutexGuard guard(m_mutex);
    if (m_state > stateIdle) {
        KORVEL_NAT_LOG(1, "CICEAgent::setConnInfoHandler have already set ConnectionInfoHandler!\n");
        return false;
    }
    m_handler = handler;
    m_userData = userData;
    return true;
}

bool CICEAgent::setInvertMode()
{
    m_invert = true;
    return true;
}

bool CICEAgent::startConnectCheck()
{
    if (!beginCheck(Infra::monotonicMilliseconds())) {
        return false;
    }
    m_driver->attach(CNATEventDriver::EventProc(&CICEAgent::heartbeat, this));
    m_driver->start();
    return true;
}

bool CICEAgent::beginCheck(uint64_t now)
{
    {
        Infra::CMutexGuard guard(m_mutex);
        if (m_handler.empty()) {
            KORVEL_NAT_LOG(1, "<ICE> ConnectionInfoHandler not set!\n");
            return false;
        }
        if (m_state != stateIdle) {
            KORVEL_NAT_LOG(1, "<ICE> ice is running!\n");
            return false;
        }
        if (!m_socket) {
            KORVEL_NAT_LOG(1, "<ICE> ice is not configured!\n");
            return false;
        }
        m_state = stateChecking;
        m_nextIndex = 0;
    }
    for (int i = 0; i < m_config.count; ++i) {
        const IceCandidate& entry = m_config.entries[i];
        if (entry.host[0] == '\0') {
            continue;
        }
        std::vector<int> ports;
        ports.push_back(entry.portLow);
        detectLocal(ports, entry);
        for (int port : ports) {
            if (port < 1 || port > kMaxPort) {
                // A port that does not fit 16 bits would wrap to another, unrelated port.
                KORVEL_NAT_LOG(2, "<ICE> candidate %s port %d out of range, skipped\n", entry.host, port);
                continue;
            }
            addSession(entry.host, static_cast<uint16_t>(port), now);
        }
        m_remoteIps.insert(entry.host);
    }
    return true;
}

void CICEAgent::addSession(const char* host, uint16_t port, uint64_t now)
{
    Memory::TSharedPtr<CICESession> session(new CICESession(host, port, m_nextIndex, m_socket, m_link,
                                                            m_config.timeoutMs, m_config.localId,
                                                            m_config.peerId, m_invert, now));
    m_sessions[m_nextIndex] = session;
    ++m_nextIndex;
}

int CICEAgent::detectLocal(std::vector<int>& ports, const IceCandidate& candidate)
{
    // Port guessing needs 17 ports at most; a wider range is cut, so a garbled answer cannot
    // make thousands of sessions. The bounds are the peer's numbers: 64-bit sums cannot overflow.
    const int64_t portLow = candidate.portLow;
    const int64_t portHigh =
        std::min<int64_t>({candidate.portHigh, portLow + kMaxPortsPerCandidate - 1, kMaxPort});
    const int64_t n = portHigh - portLow + 1;
    if (n < 0) {
        return -1;
    }
    int ownPort = -1;
    if (m_socket) {
        Address own;
        if (m_socket->getSockName(own) == 0) {
            ownPort = own.getPort();
        }
    }
    std::set<std::string> localIps;
    Address::getLocalIP(localIps);
    bool local = localIps.count(candidate.host) != 0;

    std::set<int64_t> pool;
    for (int64_t p = portLow + 1; p <= portHigh; ++p) {
        pool.insert(p);
    }
    while (!pool.empty()) {
        const int64_t x = Infra::crtRand15() % n + portLow;
        if (pool.erase(x) == 0) {
            continue;
        }
        if (local && x == ownPort) {
            KORVEL_NAT_LOG(2, "CICEAgent::detectLocal: detect same IP and same Port!\n");
            continue;
        }
        // Below 65536 here; beginCheck drops what is not a port at all.
        ports.push_back(static_cast<int>(x));
    }
    return 0;
}

bool CICEAgent::heartbeat(uint64_t now)
{
    int state = getState();
    if (state == stateChecking) {
        checkSessions(now);
        return true;
    }
    if (state == stateSuccess) {
        m_handler(1, &m_result, m_userData);
    } else if (state == stateFailure || state == stateNoSession) {
        m_handler(0, &m_result, m_userData);
    }
    {
        Infra::CMutexGuard guard(m_mutex);
        m_state = stateFinished;
    }
    KORVEL_NAT_LOG(3, "<ICE> heartbeat exit this[%p]!!!\n", static_cast<void*>(this));
    return false;
}

void CICEAgent::checkSessions(uint64_t now)
{
    bool succeeded = false;
    for (auto& entry : m_sessions) {
        CICESession& session = *entry.second;
        session.heartbeat(now);
        if (session.getState() == CICESession::stateSuccess) {
            succeeded = true;
            session.getConnInfo(&m_result);
            Infra::CMutexGuard guard(m_mutex);
            m_state = stateSuccess;
            break;
        }
    }
    if (succeeded) {
        for (auto& entry : m_sessions) {
            entry.second->cancel();
        }
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->getState() == CICESession::stateFinished) {
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    if (m_sessions.empty()) {
        Infra::CMutexGuard guard(m_mutex);
        m_state = stateNoSession;
    }
    recvMessage(now);
}

void CICEAgent::setDatagramSink(const CSCLink::DatagramSink& sink)
{
    m_link->setSink(sink);
}

void CICEAgent::recvMessage(uint64_t now)
{
    if (m_link->hasSink()) {
        return; // datagrams come through onDatagram
    }
    uint8_t buffer[CSCLink::kDatagramSize];
    Address from;
    int n = m_socket->recvFrom(reinterpret_cast<char*>(buffer), sizeof(buffer), from, 0);
    if (n < 1) {
        return;
    }
    dealDatagram(buffer, n, from, now);
}

void CICEAgent::onDatagram(const uint8_t* data, int len, const Address& from, uint64_t now)
{
    if (data == nullptr || len < 1 || len > CSCLink::kDatagramSize) {
        return;
    }
    uint8_t buffer[CSCLink::kDatagramSize];
    std::memcpy(buffer, data, static_cast<size_t>(len));
    dealDatagram(buffer, len, from, now);
}

void CICEAgent::dealDatagram(uint8_t* buffer, int n, const Address& from, uint64_t now)
{
    if (m_invert) {
        CStunMSG::invertBytes(buffer, n);
    }
    CStunMSG msg;
    if (msg.parse(buffer, static_cast<unsigned>(n)) != 0) {
        return;
    }
    const StunAttributes& attributes = msg.getAttributes();
    const uint8_t* idAttribute =
        attributes.iceControlled != nullptr ? attributes.iceControlled : attributes.iceControlling;
    uint8_t id[8];
    // The id must be exactly 8 bytes: a shorter value would be read past the datagram.
    if (CStunMSG::readIceId(idAttribute, id) != 0 || std::memcmp(id, m_config.peerId, sizeof(id)) != 0) {
        return;
    }
    std::string ip = from.getIp();
    if (m_remoteIps.count(ip) == 0) {
        addSession(ip.c_str(), from.getPort(), now);
        m_remoteIps.insert(ip);
    }
    if (msg.getMethod() == 1 && m_sessions.size() > 1) {
        bool kept = false;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (remoteIpOf(*it->second) != ip) {
                ++it;
            } else if (!kept) {
                kept = true;
                ++it;
            } else {
                it = m_sessions.erase(it);
            }
        }
    }
    for (auto& entry : m_sessions) {
        if (remoteIpOf(*entry.second) == ip) {
            entry.second->onMessage(msg, from);
        }
    }
}

std::vector<CICEAgent::SessionView> CICEAgent::sessions() const
{
    std::vector<SessionView> out;
    for (const auto& entry : m_sessions) {
        const CICESession& s = *entry.second;
        out.push_back(SessionView{entry.first, remoteIpOf(s), s.getRemote().getPort(), s.getState()});
    }
    return out;
}

} // namespace Korvel::NATTraver
