#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Log.h"
#include "korvel/tou/proxy/ProxyClient.h"

namespace Korvel::Tou {

namespace {

bool copyBounded(const char* text, char* out)
{
    const size_t length = std::strlen(text);
    // The server text comes from a page: anything that would not fit with
    // its terminating zero is refused, never cut or overrun.
    if (length >= size_t(CDomainParse::kTextSize)) {
        return false;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

bool isDottedOrEmpty(const char* text)
{
    for (const char* c = text; *c; ++c) {
        if ((*c < '0' || *c > '9') && *c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

bool CDomainParse::getDomainIP(const char* host, unsigned short /*port*/, char* dottedIp)
{
    if (host == nullptr || dottedIp == nullptr) {
        return false;
    }
    if (std::strchr(host, ':') != nullptr || isDottedOrEmpty(host)) {
        return copyBounded(host, dottedIp);
    }
    if (std::strlen(host) >= size_t(kTextSize)) {
        return false;
    }
    // Only IPv4 is asked for: on a dual-stack host an IPv6 answer would come
    // first and fail an init whose server has an IPv4 address too.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (NATTraver::Address::resolve(host, AF_INET, &storage, &length) != 0 || storage.ss_family != AF_INET) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {0};
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) {
        KORVEL_NAT_LOG(NATTraver::logLevelWarn, "CDomainParse::getDomainIP inet_ntoa NULL\n");
        return false;
    }
    return copyBounded(text, dottedIp);
}

} // namespace Korvel::Tou
