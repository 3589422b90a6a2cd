#include "korvel/tou/p2psdk/P2PHttpMsg.h"

#include "korvel/tou/p2psdk/IsoTime.h"

#include <korvel/infra/Time.h>
#include <korvel/utils/TextCopy.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace Korvel::Tou {

namespace {

// Written when the SDK objects are made and read by every writer after that.
std::atomic<int> g_kvMethodMode{0};

// ---- writing -------------------------------------------------------------

// Appends to the caller's buffer and remembers whether everything fitted.
class CLineWriter
{
public:
    CLineWriter(char* buffer, int size) : m_buffer(buffer), m_size(size) {}

    void text(const char* data, size_t length)
    {
        if (!m_ok || length > static_cast<size_t>(m_size - m_used)) {
            m_ok = false;
            return;
        }
        memcpy(m_buffer + m_used, data, length);
        m_used += static_cast<int>(length);
    }
    void text(const char* data) { text(data, strlen(data)); }

    // A field of the record: at most width - 1 characters, and never a line
    // break, which would let a field forge lines of the head.
    template <size_t Width> void field(const char (&value)[Width])
    {
        const size_t length = strnlen(value, Width - 1);
        if (memchr(value, '\r', length) || memchr(value, '\n', length)) {
            m_ok = false;
            return;
        }
        text(value, length);
    }

    void number(int value)
    {
        char digits[16];
        const int length = snprintf(digits, sizeof(digits), "%d", value);
        text(digits, static_cast<size_t>(length));
    }

    template <size_t Width> void header(const char* name, const char (&value)[Width])
    {
        text(name);
        field(value);
        text("\r\n");
    }

    bool ok() const { return m_ok; }
    int used() const { return m_used; }

private:
    char* m_buffer;
    int m_size;
    int m_used = 0;
    bool m_ok = true;
};

template <size_t Width> bool isEmpty(const char (&value)[Width])
{
    return value[0] == '\0';
}

// ---- reading -------------------------------------------------------------

struct Span
{
    const char* data = nullptr;
    size_t length = 0;
};

template <size_t Width> void store(char (&field)[Width], Span value)
{
    Utils::copyText(field, value.data, value.length);
}

// Takes the next line ending in CR LF before limit. False when there is none,
// or when the line holds a zero byte (a head is text; the zero would cut the
// fields short on one side of the link and not on the other).
bool nextLine(const char*& cursor, const char* limit, Span& line)
{
    for (const char* p = cursor; p < limit; ++p) {
        if (*p == '\0') {
            return false;
        }
        if (*p == '\r' && p + 1 < limit && p[1] == '\n') {
            line.data = cursor;
            line.length = static_cast<size_t>(p - cursor);
            cursor = p + 2;
            return true;
        }
    }
    return false;
}

// A decimal value read from its leading digits, optionally signed. A value
// without digits reads as 0; false when the digits exceed maximum.
bool readNumber(Span value, bool allowSign, uint64_t maximum, bool& negative, uint64_t& magnitude)
{
    size_t i = 0;
    negative = false;
    magnitude = 0;
    if (allowSign && value.length > 0 && (value.data[0] == '-' || value.data[0] == '+')) {
        negative = value.data[0] == '-';
        i = 1;
    }
    for (; i < value.length && value.data[i] >= '0' && value.data[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(value.data[i] - '0');
        if (magnitude > maximum) {
            return false;
        }
    }
    return true;
}

// Content-Length: never negative and never more than a datagram can hold.
bool readContentLength(Span value, int& out)
{
    if (value.length > 0 && value.data[0] == '-') {
        return false;
    }
    bool negative = false;
    uint64_t magnitude = 0;
    if (!readNumber(value, false, kHttpMsgMaxContentLength, negative, magnitude)) {
        return false;
    }
    out = static_cast<int>(magnitude);
    return true;
}

// CSeq carries request ids, which are signed 32-bit values written in
// decimal with their sign. A peer that echoes them as unsigned numbers gives
// the same id back.
bool readSequence(Span value, int& out)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!readNumber(value, true, UINT32_MAX, negative, magnitude)) {
        return false;
    }
    const uint32_t bits = static_cast<uint32_t>(magnitude);
    out = static_cast<int>(negative ? 0u - bits : bits);
    return true;
}

bool readStatus(Span value, int& out)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!readNumber(value, false, INT32_MAX, negative, magnitude)) {
        return false;
    }
    out = static_cast<int>(magnitude);
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool sameName(Span name, const char* expected)
{
    return name.length == strlen(expected) && strncasecmp(name.data, expected, name.length) == 0;
}

// "UsernameToken Username="u", PasswordDigest="d", Nonce="n", Created="c"":
// exactly five tokens, or the token stays empty.
void readWsse(Span value, WsseToken& token)
{
    constexpr int kTokens = 5;
    constexpr size_t kTokenWidth = 63;
    Span tokens[kTokens];
    int count = 0;
    size_t i = 0;
    while (i < value.length) {
        while (i < value.length && isSpace(value.data[i])) {
            ++i;
        }
        if (i == value.length) {
            break;
        }
        const size_t start = i;
        while (i < value.length && !isSpace(value.data[i])) {
            ++i;
        }
        if (count == kTokens) {
            return; // a sixth token
        }
        tokens[count++] = Span{value.data + start, i - start};
    }
    if (count != kTokens) {
        return;
    }
    for (const Span& raw : tokens) {
        char text[kTokenWidth + 1];
        const size_t length = raw.length < kTokenWidth ? raw.length : kTokenWidth;
        memcpy(text, raw.data, length);
        text[length] = '\0';
        for (size_t k = 1; k < length; ++k) {
            if (text[k] == '"' || text[k] == ',') {
                text[k] = ' ';
            }
        }
        size_t nameEnd = 0;
        while (nameEnd < length && !isSpace(text[nameEnd])) {
            ++nameEnd;
        }
        size_t valueStart = nameEnd;
        while (valueStart < length && isSpace(text[valueStart])) {
            ++valueStart;
        }
        size_t valueEnd = valueStart;
        while (valueEnd < length && !isSpace(text[valueEnd])) {
            ++valueEnd;
        }
        const Span name{text, nameEnd};
        const Span item{text + valueStart, valueEnd - valueStart};
        if (sameName(name, "Username=")) {
            store(token.username, item);
        } else if (sameName(name, "PasswordDigest=")) {
            store(token.passwordDigest, item);
        } else if (sameName(name, "Nonce=")) {
            store(token.nonce, item);
        } else if (sameName(name, "Created=")) {
            store(token.created, item);
        }
    }
}

// False only for a value that makes the message invalid.
bool readHeader(Span line, P2PHttpMsg& msg)
{
    const char* colon = static_cast<const char*>(memchr(line.data, ':', line.length));
    if (!colon) {
        return true;
    }
    const Span name{line.data, static_cast<size_t>(colon - line.data)};
    // The value starts after the colon and one space; "Name:" alone has an
    // empty value, never one taken from beyond the line.
    const size_t skip = static_cast<size_t>(colon - line.data) + 2;
    Span value{line.data + line.length, 0};
    if (skip < line.length) {
        value = Span{line.data + skip, line.length - skip};
    }
    if (value.length > 1024) {
        value.length = 1024;
    }
    if (sameName(name, "Content-type")) {
        store(msg.contentType, value);
    } else if (sameName(name, "Content-length")) {
        return readContentLength(value, msg.contentLength);
    } else if (sameName(name, "Host")) {
        store(msg.host, value);
    } else if (sameName(name, "X-TBPV")) {
        store(msg.version, value);
    } else if (sameName(name, "CSeq")) {
        return readSequence(value, msg.cseq);
    } else if (sameName(name, "X-WSSE")) {
        msg.hasWsse = 1;
        msg.wsse = WsseToken{};
        readWsse(value, msg.wsse);
    } else if (sameName(name, "Date")) {
        store(msg.date, value);
    }
    return true;
}

// A request word read over its own length: "G", "KVG" and the empty word
// read as GET, like the words themselves.
bool isPrefixOf(Span word, const char* full)
{
    return word.length <= strlen(full) && memcmp(word.data, full, word.length) == 0;
}

bool readStartLine(Span line, P2PHttpMsg& msg)
{
    const char* end = line.data + line.length;
    const char* first = static_cast<const char*>(memchr(line.data, ' ', line.length));
    if (!first) {
        return false;
    }
    const char* second =
        static_cast<const char*>(memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
    if (!second) {
        return false;
    }
    Span word{line.data, static_cast<size_t>(first - line.data)};
    if (word.length > 32) {
        word.length = 32;
    }
    const Span middle{first + 1, static_cast<size_t>(second - first - 1)};
    const Span rest{second + 1, static_cast<size_t>(end - second - 1)};
    if (word.length >= 4 && memcmp(word.data, "HTTP", 4) == 0) {
        msg.kind = kHttpMsgResponse;
        store(msg.reason, rest);
        return readStatus(middle, msg.status);
    }
    msg.kind = isPrefixOf(word, "GET") || isPrefixOf(word, "KVGET") ? kHttpMsgGet : kHttpMsgPost;
    store(msg.target, middle);
    return true;
}

} // namespace

void setKvMethodMode(int on)
{
    g_kvMethodMode.store(on, std::memory_order_relaxed);
}

int getKvMethodMode()
{
    return g_kvMethodMode.load(std::memory_order_relaxed);
}

int buildHttpMsg(const P2PHttpMsg* msg, char* buffer, int size)
{
    if (!msg || !buffer || size <= 0) {
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    if (msg->contentLength < 0 || (msg->contentLength > 0 && !msg->body)) {
        return -1;
    }
    CLineWriter out(buffer, size);
    const bool response = msg->kind == kHttpMsgResponse;
    if (response) {
        out.text("HTTP/1.1 ");
        out.number(msg->status);
        out.text(" ");
        out.field(msg->reason);
    } else {
        const bool get = msg->kind == kHttpMsgGet;
        if (getKvMethodMode()) {
            out.text(get ? "KVGET" : "KVPOST");
        } else {
            out.text(get ? "GET" : "POST");
        }
        out.text(" ");
        out.field(msg->target);
        out.text(" HTTP/1.1");
    }
    out.text("\r\n");
    if (!isEmpty(msg->host)) {
        out.header("Host: ", msg->host);
    }
    if (!isEmpty(msg->version)) {
        out.header("X-TBPV: ", msg->version);
    }
    if (!isEmpty(msg->date)) {
        out.header("Date: ", msg->date);
    }
    out.text("CSeq: ");
    out.number(msg->cseq);
    out.text("\r\n");
    if (msg->hasWsse) {
        const WsseToken& token = msg->wsse;
        if (response) {
            out.text("WWW-Authenticate: WSSE realm=\"");
            out.text(kWsseChallengeRealm);
            out.text("\", profile=\"UsernameToken\"\r\n");
            if (isEmpty(msg->date)) {
                out.header("Date: ", token.created);
            }
        } else {
            out.text("Authorization: WSSE profile=\"UsernameToken\"\r\nX-WSSE: UsernameToken Username=\"");
            out.field(token.username);
            out.text("\", PasswordDigest=\"");
            out.field(token.passwordDigest);
            out.text("\", Nonce=\"");
            out.field(token.nonce);
            out.text("\", Created=\"");
            out.field(token.created);
            out.text("\"\r\n");
        }
    }
    if (msg->contentLength > 0) {
        out.header("Content-Type: ", msg->contentType);
    }
    if (msg->kind == kHttpMsgPost || msg->contentLength > 0) {
        out.text("Content-Length: ");
        out.number(msg->contentLength);
        out.text("\r\n");
    }
    out.text("\r\n");
    if (msg->contentLength > 0) {
        out.text(msg->body, static_cast<size_t>(msg->contentLength));
    }
    if (!out.ok()) {
        memset(buffer, 0, static_cast<size_t>(size));
        return -1;
    }
    return out.used();
}

int parseHttpMsg(P2PHttpMsg* msg, const char* buffer, int length)
{
    if (!msg || !buffer || length <= 0) {
        return -1;
    }
    *msg = P2PHttpMsg{};
    const char* cursor = buffer;
    const char* const end = buffer + length;
    const char* const headLimit = length > kHttpMsgMaxHeadLength ? buffer + kHttpMsgMaxHeadLength : end;
    Span line;
    if (!nextLine(cursor, headLimit, line) || !readStartLine(line, *msg)) {
        return -1;
    }
    for (int headers = 0;; ++headers) {
        if (!nextLine(cursor, headLimit, line)) {
            return -1;
        }
        if (line.length == 0) {
            break;
        }
        if (headers == kHttpMsgMaxHeaderLines || !readHeader(line, *msg)) {
            return -1;
        }
    }
    msg->headLength = static_cast<int>(cursor - buffer);
    msg->body = cursor;
    if (msg->contentLength > end - cursor) {
        return -2;
    }
    return msg->headLength + msg->contentLength;
}

void buildUnauthorized(P2PHttpMsg* msg)
{
    if (!msg) {
        return;
    }
    msg->kind = kHttpMsgResponse;
    msg->status = 401;
    store(msg->reason, Span{"Unauthorized", 12});
    msg->hasWsse = 1;
    formatIsoTime(msg->wsse.created, sizeof(msg->wsse.created), Korvel::Infra::utcNowSeconds());
}

} // namespace Korvel::Tou
