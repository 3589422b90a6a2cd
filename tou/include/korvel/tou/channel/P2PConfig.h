#pragma once

#include <string>

namespace Korvel::Tou {

// Where the signalling server is and how requests to it are signed; the core,
// the signalling client holder, every link attempt and every channel keep
// their own copy.
struct P2PConfig
{
    std::string serverAddress = "0.0.0.0";
    int serverPort = 0;
    // The secret of the request digest.
    std::string passwordKey;
    // The user name of the requests.
    std::string clientName;
};

} // namespace Korvel::Tou
