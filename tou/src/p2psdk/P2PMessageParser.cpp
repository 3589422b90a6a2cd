#include "korvel/tou/p2psdk/P2PMessageParser.h"

#include <korvel/nattraver/Log.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace Korvel::Tou {

namespace {

using NATTraver::logLevelError;
using NATTraver::logLevelTrace;

constexpr size_t kMaxHostLength = sizeof(NATTraver::IceCandidate::host) - 1;

// A port as the lists carry it: decimal digits only, 1..65535.
bool readPort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

std::string hostPort(const std::string& host, int port)
{
    return host + ":" + std::to_string(port);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool CP2PMessageParser::string2Addr(const std::string& value, NATTraver::IceAgentConfig& record,
                                    unsigned maxCount)
{
    if (value.empty()) {
        KORVEL_NAT_LOG(logLevelError, "val is empty!\n");
        return false;
    }
    const size_t colon = value.find(':');
    int port = 0;
    if (colon == std::string::npos || !readPort(value.substr(colon + 1), port)) {
        // A list with a port after every host fails here too: its "port" text
        // runs on into the next host.
        KORVEL_NAT_LOG(logLevelError, "wrong message: %s!\n", value.c_str());
        return false;
    }
    const std::string hosts = value.substr(0, colon);
    unsigned taken = 0;
    size_t begin = 0;
    for (;;) {
        const size_t comma = hosts.find(',', begin);
        const std::string host =
            hosts.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (taken >= maxCount || record.count >= NATTraver::kIceMaxCandidates || record.count < 0) {
            return true;
        }
        if (host.empty()) {
            KORVEL_NAT_LOG(logLevelError, "wrong message: %s!\n", value.c_str());
            return false;
        }
        if (host.size() > kMaxHostLength) {
            KORVEL_NAT_LOG(logLevelError, "addr len is out of range\n");
            return false;
        }
        NATTraver::IceCandidate& entry = record.entries[record.count];
        memcpy(entry.host, host.c_str(), host.size() + 1);
        entry.port = port;
        KORVEL_NAT_LOG(logLevelTrace, "addr[%d],%s:%d\n", record.count, entry.host, port);
        ++record.count;
        ++taken;
        if (comma == std::string::npos) {
            return true;
        }
        begin = comma + 1;
    }
}

bool CP2PMessageParser::parseCandidateAddr(const BodyMap& body, NATTraver::IceAgentConfig& record)
{
    record = NATTraver::IceAgentConfig{};
    const auto local = body.find("LocalAddr");
    if (local != body.end() && !string2Addr(local->second, record, kMaxLocalAddr)) {
        return false;
    }
    const auto mapped = body.find("PortMapAddr");
    if (mapped != body.end() && !string2Addr(mapped->second, record, kMaxPortMapAddr)) {
        return false;
    }
    const auto pub = body.find("PubAddr");
    if (!string2Addr(pub != body.end() ? pub->second : std::string(), record, kMaxPubAddr)) {
        return false;
    }
    const auto identify = body.find("Identify");
    string2Identify(identify != body.end() ? identify->second : std::string(), record);
    return true;
}

bool CP2PMessageParser::string2Identify(const std::string& value, NATTraver::IceAgentConfig& record)
{
    size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        while (at < value.size() && isspace(static_cast<unsigned char>(value[at]))) {
            ++at;
        }
        if (at >= value.size() || hexDigit(value[at]) < 0) {
            break;
        }
        unsigned lowByte = 0;
        while (at < value.size() && hexDigit(value[at]) >= 0) {
            lowByte = (lowByte << 4 | static_cast<unsigned>(hexDigit(value[at]))) & 0xFFu;
            ++at;
        }
        record.peerId[i] = static_cast<uint8_t>(lowByte);
    }
    return true;
}

std::string CP2PMessageParser::identifyText(const uint8_t (&id)[8])
{
    std::string text;
    char number[4];
    for (int i = 0; i < 8; ++i) {
        snprintf(number, sizeof(number), "%x", id[i]);
        if (i > 0) {
            text += ' ';
        }
        text += number;
    }
    return text;
}

bool CP2PMessageParser::buildCandidateAddr(const NATTraver::IceAgentConfig& local,
                                           const std::set<std::string>& ipTexts, BodyMap& out,
                                           unsigned maxCount)
{
    out["Identify"] = identifyText(local.localId);
    std::string list;
    unsigned taken = 0;
    for (const std::string& ip : ipTexts) {
        if (taken == maxCount) {
            break;
        }
        if (taken > 0) {
            list += ',';
        }
        list += ip;
        ++taken;
    }
    out["LocalAddr"] = list + ":" + std::to_string(static_cast<unsigned>(local.entries[0].port));
    if (local.count >= 2) {
        out["PubAddr"] = hostPort(local.entries[1].host, local.entries[1].port);
    }
    return true;
}

bool CP2PMessageParser::buildCandidateAddrWithPortMap(const NATTraver::IceAgentConfig& local,
                                                      const std::set<std::string>& ipTexts, BodyMap& out,
                                                      const std::string& host, int port)
{
    buildCandidateAddr(local, ipTexts, out, kMaxLocalAddr);
    out["PortMapAddr"] = hostPort(host, port);
    return true;
}

bool CP2PMessageParser::buildPubAddr(const NATTraver::IceAgentConfig& record, const std::string& host,
                                     int port, BodyMap& out)
{
    out["Identify"] = identifyText(record.localId);
    out["PubAddr"] = hostPort(host, port);
    return true;
}

bool CP2PMessageParser::buildAgentAddr(const std::string& host, int port, BodyMap& out)
{
    out["agentAddr"] = hostPort(host, port);
    return true;
}

bool CP2PMessageParser::string2HostPort(const std::string& value, RelayAgentInfo& out)
{
    const size_t colon = value.find(':');
    int port = 0;
    if (colon == std::string::npos || !readPort(value.substr(colon + 1), port)) {
        return false;
    }
    out.host = value.substr(0, colon);
    out.port = port;
    return true;
}

void CP2PMessageParser::string2Token(const std::string& value, RelayAgentInfo& out)
{
    out.token = value;
}

std::string CP2PMessageParser::invertIpText(const std::string& ipText)
{
    in_addr address{};
    if (inet_pton(AF_INET, ipText.c_str(), &address) != 1) {
        return std::string();
    }
    address.s_addr = ~address.s_addr;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

} // namespace Korvel::Tou
