#pragma once

#include "korvel/tou/p2psdk/Wsse.h"

namespace Korvel::Tou {

// P2PHttpMsg::kind
enum : int
{
    kHttpMsgPost = 0,
    kHttpMsgGet = 1,
    kHttpMsgResponse = 100
};

enum : int
{
    // Every signalling datagram is built in and read from buffers of this size.
    kHttpMsgBufferSize = 8192,
    // The largest body a datagram read into such a buffer can carry.
    kHttpMsgMaxContentLength = kHttpMsgBufferSize - 1,
    // A head is looked for only within this many bytes; a longer one is refused.
    kHttpMsgMaxHeadLength = kHttpMsgBufferSize,
    // Header lines after the start line; a message with more is refused.
    kHttpMsgMaxHeaderLines = 64
};

// One signalling message: an HTTP-shaped text in a single UDP datagram. A flat
// record that owns nothing; body points into the caller's buffer or text.
// A new record is empty; `msg = P2PHttpMsg{}` empties a used one.
struct P2PHttpMsg
{
    int kind = kHttpMsgPost;
    char target[256] = {};
    int status = 0;
    char reason[32] = {};
    int cseq = 0;
    char host[32] = {};
    char date[32] = {};
    char version[16] = {}; // the X-TBPV header
    int headLength = 0;
    char contentType[256] = {};
    int contentLength = 0;
    const char* body = nullptr;
    int hasWsse = 0;
    WsseToken wsse;
};

// Writes the message into buffer (cleared first). Returns its length, or -1
// for a null argument, size <= 0, a negative content length, a body length
// without body bytes, a head field holding CR or LF, or a message that does
// not fit.
int buildHttpMsg(const P2PHttpMsg* msg, char* buffer, int size);

// Reads one message from the first length bytes of buffer. Returns the bytes
// it occupies (head plus Content-Length), -2 when fewer body bytes than
// Content-Length were received (the head fields are filled), -1 when the
// message is invalid, an argument is null or length <= 0. Never reads past
// length; the body is not copied and not terminated.
int parseHttpMsg(P2PHttpMsg* msg, const char* buffer, int length);

// On: requests are written with the method words "KVGET" and "KVPOST"
// instead of "GET" and "POST". The reader accepts all four either way.
void setKvMethodMode(int on);
int getKvMethodMode();

// Makes msg a 401 challenge carrying the current time as the token's created,
// which the writer sends as the Date line. Other fields are left as they are.
void buildUnauthorized(P2PHttpMsg* msg);

} // namespace Korvel::Tou
