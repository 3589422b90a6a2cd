#include "korvel/tou/p2psdk/HttpQuery.h"

#include "korvel/tou/p2psdk/IsoTime.h"
#include "p2psdk/QueryExchange.h"
#include "p2psdk/SignallingRequest.h"

#include <korvel/infra/Mutex.h>
#include <korvel/infra/Time.h>
#include <korvel/nattraver/Log.h>
#include <korvel/utils/TextCopy.h>
#include <korvel/xml/XmlDocument.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace Korvel::Tou {

namespace {

using NATTraver::logLevelError;
using NATTraver::logLevelTrace;

// The only keys a body is read for; other children are left alone. IpEncrpt
// tells the direct attempt that the peer's local addresses travel inverted.
const char* const kBodyKeys[] = {"DS",      "US",          "Identify",  "LocalAddr", "PubAddr",
                                 "Address", "PortMapAddr", "Agent",     "Token",     "Type",
                                 "version", "Relay",       "agentAddr", "IpEncrpt"};

constexpr size_t kMaxBodyValue = 1023;

// White space as the XML library sees it; it condenses every run of these
// in a text to one blank and drops them at the text's ends.
bool isXmlWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A value as element text that reads back as it was: &, < and > escaped, and
// every white-space character that a reader would condense, drop or turn
// into a line feed written as a character reference. A single blank between
// two other characters stays as it is, so ordinary values go out unchanged.
void appendEscaped(std::string& out, const std::string& text)
{
    if (!text.empty() && std::all_of(text.begin(), text.end(), isXmlWhiteSpace)) {
        // A text of white space only would be dropped whole however it is
        // written; a CDATA section keeps it (it cannot hold "]]>" then).
        out += "<![CDATA[";
        out += text;
        out += "]]>";
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            if (!isXmlWhiteSpace(c)) {
                out += c;
            } else if (c == ' ' && i > 0 && i + 1 < text.size() && !isXmlWhiteSpace(text[i - 1]) &&
                       !isXmlWhiteSpace(text[i + 1])) {
                out += c;
            } else {
                out += "&#";
                out += std::to_string(static_cast<int>(c));
                out += ';';
            }
        }
    }
}

void setBody(const BodyMap& body, P2PHttpMsg* out, std::string& bodyText)
{
    bodyText.clear();
    if (body.empty()) {
        return;
    }
    buildXmlBody(bodyText, body);
    out->body = bodyText.c_str();
    out->contentLength = static_cast<int>(bodyText.size());
}

constexpr int kMaxTagDepth = 32;

void scanTags(const std::string& text, BodyMap& out, int depth)
{
    size_t at = 0;
    for (;;) {
        const size_t first = text.find('<', at);
        if (first == std::string::npos) {
            return;
        }
        const size_t close = text.find('>', first + 1);
        if (close == std::string::npos) {
            return;
        }
        // The tag is what follows the last '<' before its '>'.
        const size_t open = text.rfind('<', close);
        const std::string name = text.substr(open + 1, close - open - 1);
        at = close + 1;
        if (name.empty() || name.find_first_of("/<> \t\r\n") != std::string::npos) {
            continue;
        }
        const std::string endTag = "</" + name + ">";
        const size_t end = text.find(endTag, at);
        if (end == std::string::npos) {
            continue;
        }
        const std::string content = text.substr(at, end - at);
        if (depth < kMaxTagDepth) {
            scanTags(content, out, depth + 1);
        }
        out[name] = content;
        at = end + endTag.size();
    }
}

// The id source: the counter and the generator share one lock, since the
// C library's generator is not safe to call from several threads.
struct RequestIds
{
    Infra::CMutex lock;
    int counter = 0;
    std::minstd_rand generator{static_cast<unsigned>(Infra::utcNowSeconds())};
};

RequestIds& requestIds()
{
    // Never destroyed: threads may still draw ids while the process ends.
    static RequestIds* ids = new RequestIds;
    return *ids;
}

int counterStep(RequestIds& ids)
{
    // Wraps like the 32-bit counter it stands for.
    ids.counter = static_cast<int>(static_cast<unsigned>(ids.counter) + 1u);
    return ids.counter;
}

} // namespace

void buildXmlBody(std::string& out, const BodyMap& body)
{
    const auto raw = body.find("");
    if (raw != body.end()) {
        out = raw->second;
        return;
    }
    out = "<body>";
    for (const auto& [key, value] : body) {
        out += '<';
        out += key;
        out += '>';
        appendEscaped(out, value);
        out += "</";
        out += key;
        out += '>';
    }
    out += "</body>";
}

void onXmlParse(const char* text, BodyMap& out)
{
    CXmlDocument document;
    if (document.parse(text) != 0 || document.root() == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "onXmlParse xml ERROR\n");
        return;
    }
    const CXmlElement* root = document.root();
    if (root->name() == nullptr || strcmp(root->name(), "body") != 0) {
        return;
    }
    for (const char* key : kBodyKeys) {
        const CXmlElement* child = root->child(key);
        if (child == nullptr) {
            continue;
        }
        std::string value = child->textString();
        if (value.size() > kMaxBodyValue) {
            value.resize(kMaxBodyValue);
        }
        out[key] = value;
    }
}

void parseXmlBody(const char* text, BodyMap& out)
{
    if (text != nullptr && text[0] != '\0') {
        onXmlParse(text, out);
    }
}

void parseBodyTags(const char* text, BodyMap& out)
{
    if (text != nullptr) {
        scanTags(text, out, 0);
    }
}

void readMessageBody(const P2PHttpMsg& msg, BodyMap& out)
{
    if (msg.body == nullptr || msg.contentLength <= 0) {
        return;
    }
    // The body lies inside the receive buffer and is not terminated where
    // Content-Length ends it.
    const std::string text(msg.body, static_cast<size_t>(msg.contentLength));
    parseXmlBody(text.c_str(), out);
}

void fillHttpRequest(const HttpQueryRequest& request, P2PHttpMsg* out, std::string& bodyText,
                     int clockOffsetSeconds)
{
    if (out == nullptr) {
        return;
    }
    *out = P2PHttpMsg{};
    out->cseq = request.seq;
    out->kind = request.method;
    Utils::copyText(out->target, request.path.data(), request.path.size());
    if (request.auth) {
        out->hasWsse = 1;
        fillWsseToken(&out->wsse, request.username.c_str(), request.password.c_str(), newRequestId(),
                      Infra::utcNowSeconds() - clockOffsetSeconds);
    }
    setBody(request.body, out, bodyText);
}

void fillHttpResponse(const P2PResponse& response, P2PHttpMsg* out, std::string& bodyText)
{
    if (out == nullptr) {
        return;
    }
    *out = P2PHttpMsg{};
    out->kind = kHttpMsgResponse;
    out->status = response.status;
    Utils::copyText(out->reason, response.reason.data(), response.reason.size());
    out->cseq = response.seq;
    setBody(response.body, out, bodyText);
}

int nextSeqCounter()
{
    RequestIds& ids = requestIds();
    Infra::CMutexGuard guard(ids.lock);
    return counterStep(ids);
}

int newRequestId()
{
    RequestIds& ids = requestIds();
    Infra::CMutexGuard guard(ids.lock);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = value << 8 | (ids.generator() & 0xFFu);
    }
    value ^= static_cast<uint32_t>(Infra::monotonicMicroseconds());
    value += static_cast<uint32_t>(counterStep(ids));
    return static_cast<int>(value);
}

bool HttpQuery(Memory::TSharedPtr<NATTraver::Socket> socket, HttpQueryRequest& request, const char* host,
               int port, P2PResponse& out, int timeoutMs)
{
    char answer[kHttpMsgBufferSize + 1];
    P2PHttpMsg reply;
    if (!HttpQueryMessage(socket, request, host, port, answer, reply, timeoutMs)) {
        return false;
    }
    copyResponse(reply, out, true);
    return true;
}

bool HttpQueryMessage(Memory::TSharedPtr<NATTraver::Socket> socket, HttpQueryRequest& request,
                      const char* host, int port, char (&answer)[kHttpMsgBufferSize + 1], P2PHttpMsg& reply,
                      int timeoutMs)
{
    const uint64_t start = Infra::monotonicMilliseconds();
    request.seq = newRequestId();
    P2PHttpMsg msg;
    std::string bodyText;
    fillHttpRequest(request, &msg, bodyText, 0);
    if (host == nullptr) {
        KORVEL_NAT_LOG(logLevelTrace, "Send Request[%d] %s\n", request.seq, msg.target);
    } else {
        KORVEL_NAT_LOG(logLevelTrace, "Send Request[%d] to [%s:%d] %s\n", request.seq, host, port,
                       msg.target);
    }
    char data[kHttpMsgBufferSize];
    int length = buildHttpMsg(&msg, data, sizeof(data));
    if (length <= 0) {
        return false;
    }
    CQueryExchange exchange(socket, host, port);
    // The answer kept in the caller's buffer: its record points there.
    const auto matches = [&reply, &request](const char* bytes, int size) {
        P2PHttpMsg candidate;
        if (parseHttpMsg(&candidate, bytes, size) <= 0 || candidate.cseq != request.seq) {
            return false;
        }
        reply = candidate;
        return true;
    };
    if (exchange.query(data, length, answer, sizeof(answer), timeoutMs, matches) <= 0) {
        return false;
    }
    if (reply.status == 401) {
        KORVEL_NAT_LOG(logLevelTrace, "Response 401 with ServerTime[%s]\n", reply.date);
        char again[kHttpMsgBufferSize + 1];
        for (int wait = 200; reply.status == 401 && wait < timeoutMs; wait += 100) {
            const int64_t left = static_cast<int64_t>(start) + timeoutMs -
                                 static_cast<int64_t>(Infra::monotonicMilliseconds());
            if (left <= 0) {
                break;
            }
            memcpy(msg.wsse.created, reply.date, sizeof(msg.wsse.created));
            msg.hasWsse = 1;
            signWsse(&msg.wsse, request.password.c_str());
            length = buildHttpMsg(&msg, data, sizeof(data));
            if (length <= 0) {
                return false;
            }
            const int got = exchange.once(data, length, again, sizeof(again),
                                          wait < left ? wait : static_cast<int>(left), matches);
            if (got > 0) {
                // The record now points into the second buffer; keep that datagram.
                memcpy(answer, again, static_cast<size_t>(got) + 1);
                parseHttpMsg(&reply, answer, got);
            }
        }
    }
    KORVEL_NAT_LOG(logLevelTrace, "Send Request[%d] Return %d %s\n", request.seq, reply.status, reply.reason);
    return true;
}

int udpQuery(Memory::TSharedPtr<NATTraver::Socket> socket, const char* data, int length, const char* host,
             int port, char* answer, int size, int timeoutMs)
{
    CQueryExchange exchange(socket, host, port);
    return exchange.query(data, length, answer, size, timeoutMs, CQueryExchange::anyAnswer());
}

int udpQueryOnce(Memory::TSharedPtr<NATTraver::Socket> socket, const char* data, int length, const char* host,
                 int port, char* answer, int size, int waitMs)
{
    CQueryExchange exchange(socket, host, port);
    return exchange.once(data, length, answer, size, waitMs, CQueryExchange::anyAnswer());
}

int splitString(const char* text, char separator, std::vector<std::string>& out)
{
    if (text == nullptr) {
        return 0;
    }
    const char* at = strchr(text, separator);
    if (separator == '\0' || at == nullptr) {
        return 0;
    }
    int count = 0;
    while (at != nullptr) {
        ++count;
        const char* next = strchr(at + 1, separator);
        out.emplace_back(at + 1, next != nullptr ? static_cast<size_t>(next - at - 1) : strlen(at + 1));
        at = next;
    }
    return count;
}

} // namespace Korvel::Tou
