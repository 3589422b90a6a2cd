#pragma once

#include <string>
#include <vector>

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/p2psdk/P2PHttpMsg.h"
#include "korvel/tou/p2psdk/P2PRequest.h"

namespace Korvel::Tou {

// The body text of a map: "<body>", "<key>value</key>" for every entry in key
// order, "</body>". Values are escaped (&, <, >), and white space that a
// reader would condense or drop goes out as character references (a value of
// white space only as a CDATA section), so any XML reader, onXmlParse
// included, gets back what was put in; a single blank between two other
// characters stays as it is. Keys are written as they are. A map holding the
// key "" gives that entry's text unchanged.
void buildXmlBody(std::string& out, const BodyMap& body);

// Reads a "body" document into the map: the first child element of each of
// the 14 keys DS, US, Identify, LocalAddr, PubAddr, Address, PortMapAddr,
// Agent, Token, Type, version, Relay, agentAddr and IpEncrpt (at most 1023
// characters each; IpEncrpt says the peer's local addresses travel inverted).
// Other children and other roots are not read; entries the document does not
// name are left as they were. "onXmlParse xml ERROR\n" for an unreadable text.
void onXmlParse(const char* text, BodyMap& out);
// onXmlParse for a non-null, non-empty text; nothing otherwise.
void parseXmlBody(const char* text, BodyMap& out);

// Fills a request message. When request.auth is set the message carries a
// token signed with request.password, its created time being now less
// clockOffsetSeconds (the server's clock, as learned from a 401). bodyText
// receives the body and must outlive the message, whose body points into it.
void fillHttpRequest(const HttpQueryRequest& request, P2PHttpMsg* out, std::string& bodyText,
                     int clockOffsetSeconds);
// Fills a response message (no token) the same way.
void fillHttpResponse(const P2PResponse& response, P2PHttpMsg* out, std::string& bodyText);

// A reader without the XML library: every element found, at any depth, is
// stored under its name with its raw content (inner tags included), the inner
// elements read first. Nesting deeper than 32 is stored but not entered.
void parseBodyTags(const char* text, BodyMap& out);

// The body of a parsed message, which stops at its Content-Length, as a map.
void readMessageBody(const P2PHttpMsg& msg, BodyMap& out);

// A fresh 32-bit request id (also the nonce of a token); it may be negative.
int newRequestId();
// The process-wide counter behind the ids: 1 on the first call.
int nextSeqCounter();

// Sends the request to host:port (null host: 0.0.0.0) with a new seq and
// waits for its answer: a datagram from that address whose CSeq is the
// request's. Resends after 200, 300, 400 ... ms. A 401 makes it sign again
// with the 401's Date as created (same nonce) and resend. The whole call,
// 401 rounds included, ends within timeoutMs. True when an answer was read
// (any status, a lasting 401 included); out is untouched otherwise. Without
// a socket one is made for the call.
bool HttpQuery(Memory::TSharedPtr<NATTraver::Socket> socket, HttpQueryRequest& request, const char* host,
               int port, P2PResponse& out, int timeoutMs);
// The same exchange for a caller that wants the answer as it came: its
// record in reply, which points into answer and lives as long as it does.
bool HttpQueryMessage(Memory::TSharedPtr<NATTraver::Socket> socket, HttpQueryRequest& request,
                      const char* host, int port, char (&answer)[kHttpMsgBufferSize + 1], P2PHttpMsg& reply,
                      int timeoutMs);

// Sends data to host:port and waits for a datagram from there, resending on
// the schedule of waits 200, 300, 400 ... ms while their running sum stays
// below timeoutMs. The answer is NUL-terminated in answer (at most size - 1
// bytes). Its length, or 0 / -1 when none came (-1 also for a bad argument,
// a port outside 1..65535 or a failed first send).
int udpQuery(Memory::TSharedPtr<NATTraver::Socket> socket, const char* data, int length, const char* host,
             int port, char* answer, int size, int timeoutMs);
// One send and one wait of waitMs for a datagram from host:port: its length
// or -1.
int udpQueryOnce(Memory::TSharedPtr<NATTraver::Socket> socket, const char* data, int length, const char* host,
                 int port, char* answer, int size, int waitMs);

// Appends the segment after every separator in text (the text before the
// first is left out); returns the number of separators.
int splitString(const char* text, char separator, std::vector<std::string>& out);

} // namespace Korvel::Tou
