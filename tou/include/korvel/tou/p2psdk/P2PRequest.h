#pragma once

#include <map>
#include <string>

namespace Korvel::Tou {

// The keys and values of a signalling message's XML body, in byte-wise key
// order. The key "" holds a whole body text that is sent as it is.
using BodyMap = std::map<std::string, std::string>;

// One signalling request as the tunnel code builds it.
struct P2PRequest
{
    // The CSeq; 0 asks the sender for a new one, which it writes back here.
    int seq = 0;
    // The last part of the path ("p2p-channel") or a whole path ("/online/relay").
    std::string path;
    // When not empty the wire path is "/device/" + deviceId + "/" + path.
    std::string deviceId;
    // Empty: a bodiless GET; otherwise a POST carrying these entries.
    BodyMap body;
};

// One signalling answer.
struct P2PResponse
{
    int seq = 0;
    int status = 0;
    std::string reason;
    BodyMap body;
};

// HttpQueryRequest::method
enum : int
{
    kQueryPost = 0,
    kQueryGet = 1
};

// A request as the codec writes it.
struct HttpQueryRequest
{
    int seq = 0;
    int method = kQueryGet;
    // The whole path.
    std::string path;
    // Sign with a WSSE UsernameToken.
    bool auth = false;
    std::string username;
    std::string password;
    BodyMap body;
};

} // namespace Korvel::Tou
