#include "services/HttpParser.h"

#include "services/InsertTempZero.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const int kFirstLineCapacity = 32768;
const int kMinFirstLineLength = 10;
const char kLengthHeader[] = "Content-Length: ";
const char kHeadEnd[] = "\r\n\r\n";

struct MessageKind
{
    const char* prefix;
    int prefixLength;
    bool hasBody;
};

const MessageKind kKinds[] = {{"GET ", 4, false}, {"POST ", 5, true}, {"HTTP/", 5, true}};

// The first occurrence of needle in [begin, end), or null.
const char* findIn(const char* begin, const char* end, const char* needle)
{
    const size_t needleLength = std::strlen(needle);
    const char* found = std::search(begin, end, needle, needle + needleLength);
    return found == end ? nullptr : found;
}

char* findIn(char* begin, char* end, const char* needle)
{
    return const_cast<char*>(findIn(static_cast<const char*>(begin), static_cast<const char*>(end), needle));
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads [begin, end) the way atoi reads a text (leading blanks, a sign, digits
// up to the first other character), but refuses a negative value or one above
// the message cap instead of overflowing: -1 then.
int readLength(const char* begin, const char* end)
{
    while (begin < end && isBlank(*begin)) {
        ++begin;
    }
    bool negative = false;
    if (begin < end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    int64_t value = 0;
    for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin) {
        value = value * 10 + (*begin - '0');
        if (value > kMaxHttpContentLength) {
            return -1;
        }
    }
    if (negative && value != 0) {
        return -1;
    }
    return static_cast<int>(value);
}

} // namespace

int GetHttpMessageLength(const char* text, int len, int* bodyOffset, int* contentLength)
{
    if (text == nullptr || len < 0) {
        return -1;
    }
    const MessageKind* kind = nullptr;
    bool startOfAKind = false;
    for (const MessageKind& candidate : kKinds) {
        if (len >= candidate.prefixLength) {
            if (std::memcmp(text, candidate.prefix, candidate.prefixLength) == 0) {
                kind = &candidate;
                break;
            }
        } else if (std::memcmp(text, candidate.prefix, len) == 0) {
            startOfAKind = true;
        }
    }
    if (kind == nullptr) {
        // A read may end inside the first word; that is not yet a wrong kind.
        return startOfAKind ? 0 : -1;
    }

    const char* const searchEnd = text + std::min(len, kMaxHttpHeadLength);
    const char* const headEnd = findIn(text, searchEnd, kHeadEnd);
    if (headEnd == nullptr) {
        return len >= kMaxHttpHeadLength ? -1 : 0;
    }
    const int headLength = static_cast<int>(headEnd - text) + 4;
    if (bodyOffset != nullptr) {
        *bodyOffset = 0;
    }
    if (contentLength != nullptr) {
        *contentLength = 0;
    }

    int length = 0;
    if (kind->hasBody) {
        // Only the head states the length: a body or a following message
        // that happens to hold the words does not.
        const char* const head = text + headLength;
        const char* const header = findIn(text, head, kLengthHeader);
        const char* const valueEnd =
            header == nullptr ? nullptr : findIn(header + sizeof(kLengthHeader) - 1, head, "\r\n");
        if (valueEnd != nullptr) {
            length = readLength(header + sizeof(kLengthHeader) - 1, valueEnd);
            if (length < 0) {
                return -1;
            }
            if (contentLength != nullptr) {
                *contentLength = length;
            }
            if (bodyOffset != nullptr) {
                *bodyOffset = headLength;
            }
        }
    }
    const int total = headLength + length;
    return len < total ? 0 : total;
}

bool HasNoApostrophe(const char* text)
{
    return text == nullptr || std::strchr(text, '\'') == nullptr;
}

CHttpParser::CHttpParser(const char* text, int len, int mode)
    : firstLine(kFirstLineCapacity), contentLength(0), kind(0), path(nullptr), query(nullptr), paramsMode(0)
{
    if (text != nullptr && len > 0) {
        Parse(text, len, mode);
    }
}

CHttpParser::~CHttpParser() = default;

void CHttpParser::Clear()
{
    headers.clear();
    firstLine.data[0] = 0;
    body.reset();
    kind = 0;
    path = nullptr;
    query = nullptr;
    paramParser.params.clear();
}

int CHttpParser::Parse(const char* text, int len, int mode)
{
    paramsMode = mode;
    const int length = GetHttpMessageLength(text, len, nullptr, &contentLength);
    if (length < 0) {
        return -1;
    }
    // The refusal looks at this message's bytes only; whatever follows it in
    // the caller's buffer belongs to the next message.
    const int ownBytes = length > 0 ? length : len;
    if (std::memchr(text, '\'', static_cast<size_t>(ownBytes)) != nullptr) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }

    // A writable copy, so the caller's text stays untouched while the lines
    // are cut in place.
    std::vector<char> message(text, text + length);
    message.push_back(0);
    Clear();
    if (!ParseHeaders(message.data(), length) || !ParseRequestLine()) {
        return -1;
    }
    if (query != nullptr && (mode == 0 || mode == 1)) {
        paramParser.Parse(query, static_cast<int>(std::strlen(query)));
    }
    return length;
}

bool CHttpParser::ParseHeaders(char* text, int msgLen)
{
    body.reset();
    if (text == nullptr || msgLen <= 0) {
        return false;
    }
    char* const end = text + msgLen;
    char* const firstLineEnd = findIn(text, end, "\r\n");
    if (firstLineEnd == nullptr) {
        return false;
    }
    {
        CInsertTempZero zero(firstLineEnd);
        std::strncpy(firstLine.data, text, firstLine.capacity - 1);
        firstLine.data[firstLine.capacity - 1] = 0;
    }

    char* line = firstLineEnd + 2;
    while (end - line >= 4) {
        if (line[0] == '\r' && line[1] == '\n') {
            break;
        }
        char* const lineEnd = findIn(line, end, "\r\n");
        if (lineEnd == nullptr) {
            break;
        }
        CInsertTempZero zero(lineEnd);
        const char* const separator = std::strstr(line, ": ");
        if (separator == nullptr) {
            break;
        }
        headers[std::string(static_cast<const char*>(line), separator)] = std::string(separator + 2);
        line = lineEnd + 2;
    }

    char* const headEnd = findIn(text, end, kHeadEnd);
    if (headEnd != nullptr && headEnd + 4 < end) {
        const char* const bodyStart = headEnd + 4;
        // The stated length, but never more than the message holds.
        const size_t available = static_cast<size_t>(end - bodyStart);
        const size_t length = contentLength < 0 ? 0 : std::min(static_cast<size_t>(contentLength), available);
        body.reset(new char[length + 1]());
        std::memcpy(body.get(), bodyStart, length);
    }
    return true;
}

bool CHttpParser::ParseRequestLine()
{
    if (std::strlen(firstLine.data) < static_cast<size_t>(kMinFirstLineLength)) {
        return false;
    }
    const struct
    {
        const char* prefix;
        int kindValue;
    } methods[] = {{"GET ", 1}, {"POST ", 2}, {"HTTP/", 3}};
    size_t prefixLength = 0;
    for (const auto& method : methods) {
        if (MatchMethod(method.prefix, method.kindValue)) {
            prefixLength = std::strlen(method.prefix);
            break;
        }
    }
    if (prefixLength == 0 || kind == 0) {
        return false;
    }
    // A response's line is cut at its first byte; its path is what stood
    // after "HTTP/", which the buffer still holds.
    char* const afterPrefix = firstLine.data + prefixLength;
    char* const mark = std::strchr(afterPrefix, '?');
    if (mark != nullptr) {
        *mark = 0;
        query = mark + 1;
    }
    path = afterPrefix;
    return true;
}

bool CHttpParser::MatchMethod(const char* prefix, int kindValue)
{
    if (prefix == nullptr || std::strncmp(firstLine.data, prefix, std::strlen(prefix)) != 0) {
        return false;
    }
    char* const version = std::strstr(firstLine.data, "HTTP");
    if (version == nullptr) {
        return false;
    }
    *version = 0;
    kind = kindValue;
    return true;
}

std::string CHttpParser::GetHeader(std::string name)
{
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string CHttpParser::GetPath()
{
    return path == nullptr ? std::string() : std::string(path);
}

std::string CHttpParser::GetBody()
{
    if (query != nullptr && (paramsMode == 0 || paramsMode == 1)) {
        return query;
    }
    if (body != nullptr && (paramsMode == 0 || paramsMode == 2)) {
        return body.get();
    }
    return std::string();
}

int CHttpParser::GetKind()
{
    return kind;
}
