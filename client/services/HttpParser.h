#pragma once

#include "services/HttpBuffer.h"
#include "services/HttpParamParser.h"

#include <map>
#include <memory>
#include <string>

// Bounds of a message on the push connection. A head longer than this, or a
// stated body length outside 0 to this, makes no message: the framing says -1
// instead of waiting for bytes that will never make sense.
constexpr int kMaxHttpHeadLength = 64 * 1024;
constexpr int kMaxHttpContentLength = 1024 * 1024;

// The framing rule of the push connection: -1 when text is not a message of a
// known kind ("GET ", "POST ", "HTTP/") or states an impossible length, 0 when
// more bytes are needed, else the whole message's length. Only the first len
// bytes of text are read. The body length comes from a "Content-Length: " line
// of the head of a POST or a response; a GET has no body. *bodyOffset and
// *contentLength (either may be null) are set whenever the head's end is found.
int GetHttpMessageLength(const char* text, int len, int* bodyOffset, int* contentLength);

// True when text holds no apostrophe.
bool HasNoApostrophe(const char* text);

// Splits one framed HTTP-shaped message into its first line, headers, request
// path, query parameters and body.
class CHttpParser
{
public:
    explicit CHttpParser(const char* text = nullptr, int len = 0, int mode = 0);
    virtual ~CHttpParser();

    CHttpParser(const CHttpParser&) = delete;
    CHttpParser& operator=(const CHttpParser&) = delete;

    // -1 rejected or malformed, 0 incomplete, else the length of the first
    // message in text; on a positive result the members describe it and
    // nothing of an earlier message is left. A message holding an apostrophe
    // is refused; only the message's own bytes are looked at.
    int Parse(const char* text, int len, int mode);
    // The halves of Parse. text is writable and holds msgLen bytes of one
    // message.
    bool ParseHeaders(char* text, int msgLen);
    bool ParseRequestLine();
    bool MatchMethod(const char* prefix, int kindValue);

    std::string GetHeader(std::string name);
    std::string GetPath();
    std::string GetBody();
    int GetKind();

    std::map<std::string, std::string> headers;
    CHttpBuffer firstLine;
    std::unique_ptr<char[]> body;
    int contentLength;
    // 0 none yet, 1 GET request, 2 POST request, 3 response.
    int kind;
    char* path;
    char* query;
    CHttpParamParser paramParser;
    // 0 query or body, 1 query only, 2 body only.
    int paramsMode;

private:
    void Clear();
};
