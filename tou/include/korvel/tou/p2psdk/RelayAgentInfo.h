#pragma once

#include <string>

namespace Korvel::Tou {

// A relay agent's address and the token that pairs the two ends on it.
struct RelayAgentInfo
{
    std::string host;
    std::string token;
    int port = 0;
};

} // namespace Korvel::Tou
