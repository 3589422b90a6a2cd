#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>

#include "korvel/nattraver/Log.h"
#include "korvel/tou/linkthrough/LinkThroughLimits.h"

namespace ProbeTool {

// The test programs' "--name value" pairs; a later pair overrides an earlier
// one. The probes ignore names they do not know; a stricter program asks
// whether the line held only pairs of the names it knows.
class ProbeArgs
{
public:
    ProbeArgs(int argc, char** argv) : m_complete(argc % 2 == 1)
    {
        for (int i = 1; i + 1 < argc; i += 2) {
            m_values[argv[i]] = argv[i + 1];
        }
    }

    // Every name had its value, and every name is one of these.
    bool onlyPairsOf(std::initializer_list<const char*> names) const
    {
        size_t known = 0;
        for (const char* name : names) {
            known += m_values.count(name);
        }
        return m_complete && known == m_values.size();
    }
    bool has(const char* name) const { return m_values.count(name) != 0; }

    std::string text(const char* name, const std::string& fallback) const
    {
        const auto found = m_values.find(name);
        return found == m_values.end() ? fallback : found->second;
    }
    long number(const char* name, long fallback) const
    {
        const auto found = m_values.find(name);
        return found == m_values.end() ? fallback : std::atol(found->second.c_str());
    }

private:
    bool m_complete;
    std::map<std::string, std::string> m_values;
};

// KORVEL_PROBE_LOG sets the log level; quiet without it.
inline void setProbeLogLevel()
{
    const char* level = std::getenv("KORVEL_PROBE_LOG");
    Korvel::NATTraver::setLogLevel(level ? std::atoi(level) : 0);
}

// Probes run inside test namespaces: their LAN attempt broadcasts on the
// namespace's loopback, never to the limited broadcast address.
inline void keepLanBroadcastOnLoopback()
{
    Korvel::Tou::LinkThroughLimits limits = Korvel::Tou::getLinkThroughLimits();
    limits.broadcastAddress = "127.255.255.255";
    Korvel::Tou::setLinkThroughLimits(limits);
}

// "ip:port" split into its host and port.
inline std::string hostOf(const std::string& server)
{
    return server.substr(0, server.find(':'));
}
inline int portOf(const std::string& server)
{
    return std::atoi(server.c_str() + server.find(':') + 1);
}

} // namespace ProbeTool
