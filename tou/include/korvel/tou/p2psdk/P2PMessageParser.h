#pragma once

#include <set>
#include <string>

#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/tou/p2psdk/P2PRequest.h"
#include "korvel/tou/p2psdk/RelayAgentInfo.h"

namespace Korvel::Tou {

// Conversions between the candidate entries of a signalling body and the ICE
// agent's record. Address lists have the form "host,host,...:port", one port
// for every host; "Identify" is the 8-byte ICE id as lower-case hexadecimal
// numbers separated by single spaces. No state: any object (or none) will do.
class CP2PMessageParser
{
public:
    // Most hosts read from each list of a peer's body.
    static constexpr unsigned kMaxLocalAddr = 12;
    static constexpr unsigned kMaxPortMapAddr = 2;
    static constexpr unsigned kMaxPubAddr = 2;

    // Appends the hosts of one address list to record (at most maxCount from
    // this list, and never past the record's 16 entries; the rest is ignored).
    // False, with a log line, for an empty value ("val is empty!"), a list
    // without a colon, with an empty host or a port that is not a number in
    // 1..65535 ("wrong message: %s!"), or a host of more than 127 characters
    // ("addr len is out of range"); entries appended before a long host stay.
    static bool string2Addr(const std::string& value, NATTraver::IceAgentConfig& record, unsigned maxCount);

    // Clears record and fills the peer's candidates from a body: LocalAddr (12
    // hosts), PortMapAddr (2), then the required PubAddr (2), and Identify into
    // the peer id. False when a present list is malformed or PubAddr is missing.
    static bool parseCandidateAddr(const BodyMap& body, NATTraver::IceAgentConfig& record);

    // Reads up to 8 hexadecimal numbers into the peer id (the low byte of
    // each), stopping at the first text that is not one. Always true.
    static bool string2Identify(const std::string& value, NATTraver::IceAgentConfig& record);

    // Writes Identify (the local id), LocalAddr (the first maxCount texts of
    // ipTexts in set order with the port of entry 0) and, with two or more
    // entries, PubAddr (entry 1). Always true.
    static bool buildCandidateAddr(const NATTraver::IceAgentConfig& local,
                                   const std::set<std::string>& ipTexts, BodyMap& out, unsigned maxCount);
    // buildCandidateAddr with 12 hosts, then PortMapAddr = host:port.
    static bool buildCandidateAddrWithPortMap(const NATTraver::IceAgentConfig& local,
                                              const std::set<std::string>& ipTexts, BodyMap& out,
                                              const std::string& host, int port);
    // Identify from record's local id and PubAddr = host:port.
    static bool buildPubAddr(const NATTraver::IceAgentConfig& record, const std::string& host, int port,
                             BodyMap& out);
    // agentAddr = host:port.
    static bool buildAgentAddr(const std::string& host, int port, BodyMap& out);

    // host:port into out; false, out unchanged, without a colon or for a port
    // that is not a number in 1..65535.
    static bool string2HostPort(const std::string& value, RelayAgentInfo& out);
    static void string2Token(const std::string& value, RelayAgentInfo& out);

    // The Identify text of an 8-byte id.
    static std::string identifyText(const uint8_t (&id)[8]);
    // Dotted IPv4 text with all 32 bits inverted (192.168.1.10 <-> 63.87.254.245),
    // as local addresses travel; "" for a text that is not dotted IPv4.
    static std::string invertIpText(const std::string& ipText);
};

} // namespace Korvel::Tou
