#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace Korvel::Testing {

// The few pieces of the signalling wire text the relay stand-in and the
// scripted device read and write, by hand: the start line, CSeq and the
// <body><key>value</key>...</body> element texts.
struct WireMessage
{
    bool isResponse = false;
    std::string method; // requests: KVGET, KVPOST, GET, POST
    std::string path;   // requests
    int status = 0;     // answers
    std::string reason; // answers
    bool hasCSeq = false;
    int cseq = 0;
    std::string body;
};

// False for bytes that are no signalling message.
bool parseWire(const std::string& bytes, WireMessage& out);
// The text of <key>...</key> inside body; "" when absent.
std::string wireBodyValue(const std::string& body, const std::string& key);
// "<body><k1>v1</k1>...</body>" from alternating keys and values.
std::string wireBody(std::initializer_list<std::pair<std::string, std::string>> entries);
// A whole answer datagram; the body, when not empty, with its length.
std::string wireAnswer(int cseq, int status, const std::string& reason, const std::string& body = "");

// Plain IPv4 UDP for the stand-ins. A bound descriptor (port 0: a free one,
// its number in bound) or -1.
int bindUdpSocket(const std::string& ip, uint16_t port, uint16_t& bound, bool reuseAddress = false);
// One datagram without blocking, or after waiting up to waitMs; false when none.
bool receiveDatagram(int fd, std::string& bytes, std::string& ip, uint16_t& port, int waitMs = 0);
void sendDatagram(int fd, const std::string& ip, uint16_t port, const std::string& bytes);
// For the stand-in programs: blocks until SIGTERM or SIGINT.
void waitForTermination();

} // namespace Korvel::Testing
