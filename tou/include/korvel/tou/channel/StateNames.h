#pragma once

#include <map>
#include <string>

namespace Korvel::Tou {

// The words the tunnel library's log lines use for the states of its state
// machines, one map per machine. The names are kept as the logs have always
// spelled them.
class CStateNames
{
public:
    // The process-wide table, filled on first use; it is never destroyed, so
    // threads that log while the process ends still find it.
    static CStateNames* instance();

    // Each lookup copies the state's name into buffer (cut to size - 1
    // characters and always terminated) and returns true; false, with the
    // buffer untouched, for a state without a name, a null buffer or
    // size <= 0.
    bool getProxyStateName(int state, char* buffer, int size) const;
    bool getP2PChannelStateName(int state, char* buffer, int size) const;
    bool getDirectChannelStateName(int state, char* buffer, int size) const;
    bool getProxyChannelStateName(int state, char* buffer, int size) const;
    bool getP2PClientStateName(int state, char* buffer, int size) const;
    bool getSessionStateName(int state, char* buffer, int size) const;
    bool getRelayChannelStateName(int state, char* buffer, int size) const;
    bool getLocalChannelStateName(int state, char* buffer, int size) const;
    bool getPtcpChannelStateName(int state, char* buffer, int size) const;

    CStateNames(const CStateNames&) = delete;
    CStateNames& operator=(const CStateNames&) = delete;

private:
    using Names = std::map<int, std::string>;

    CStateNames();
    ~CStateNames() = default;

    static bool lookup(const Names& names, int state, char* buffer, int size);

    Names m_proxy;
    Names m_p2pChannel;
    Names m_directChannel;
    Names m_proxyChannel;
    Names m_p2pClient;
    Names m_session;
    Names m_relayChannel;
    Names m_localChannel;
    Names m_ptcpChannel;
};

// The text logged for a number without a name.
inline constexpr const char* kUnknownStateName = "unkown state";

// Names for the client side's log lines: the state's name, or "unkown state".
std::string getSessionStateName(int state);
std::string getPtcpChannelStateName(int state);
std::string getRelayChannelStateName(int state);
std::string getLocalChannelStateName(int state);
std::string getDirectChannelStateName(int state);

} // namespace Korvel::Tou
