#include "korvel/nattraver/Address.h"

#include "korvel/nattraver/Log.h"

#include "korvel/infra/Mutex.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

namespace Korvel::NATTraver {

namespace {

std::atomic<bool> g_ipv6Enabled{false};

// The local-address override of the tests, with its lock; both are built on
// first use and never destroyed, so no exit-time order matters.
struct LocalOverride
{
    Infra::CMutex mutex;
    std::set<std::string> ips;
};

LocalOverride& localOverride()
{
    static LocalOverride& instance = *new LocalOverride;
    return instance;
}

int resolveWithSystem(const char* text, int family, sockaddr_storage* out, socklen_t* length)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(text, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        if (result != nullptr) {
            freeaddrinfo(result);
        }
        return rc != 0 ? rc : EAI_NONAME;
    }
    std::size_t bytes = result->ai_addrlen;
    if (bytes > sizeof(*out)) {
        bytes = sizeof(*out);
    }
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out, result->ai_addr, bytes);
    *length = static_cast<socklen_t>(bytes);
    freeaddrinfo(result);
    return 0;
}

// The resolver in place, with its lock; built on first use and never
// destroyed, as the local-address override is.
struct ResolverSlot
{
    Infra::CMutex mutex;
    Address::Resolver resolver{&resolveWithSystem};
};

ResolverSlot& resolverSlot()
{
    static ResolverSlot& instance = *new ResolverSlot;
    return instance;
}

Address::Resolver currentResolver()
{
    ResolverSlot& slot = resolverSlot();
    Infra::CMutexGuard guard(slot.mutex);
    return slot.resolver;
}

bool looksLikeIpv4Text(const char* text)
{
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (!((*p >= '0' && *p <= '9') || *p == '.')) {
            return false;
        }
    }
    return true;
}

int kindOfFamily(int family)
{
    switch (family) {
    case AF_INET:
        return Address::kindIpv4;
    case AF_INET6:
        return Address::kindIpv6;
    case AF_UNIX:
        return Address::kindLocal;
    default:
        return Address::kindUnknown;
    }
}

} // namespace

void enableIpv6(bool on)
{
    g_ipv6Enabled.store(on);
}

bool isIpv6Enabled()
{
    return g_ipv6Enabled.load();
}

const char* nat64Prefix()
{
    return "64:ff9b::";
}

Address::Address()
{
    init(isIpv6Enabled() ? kindIpv6 : kindIpv4);
}

Address::Address(const char* ip, uint16_t port)
{
    init(isIpv6Enabled() ? kindIpv6 : kindIpv4);
    setIp(ip);
    setPort(port);
}

void Address::init(int kind)
{
    std::memset(&m_storage, 0, sizeof(m_storage));
    setKind(kind);
    m_length = (kind == kindIpv4) ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    m_valid = true;
}

void Address::setKind(int kind)
{
    m_kind = kind;
    if (kind == kindIpv4) {
        m_storage.ss_family = AF_INET;
    } else if (kind == kindIpv6) {
        m_storage.ss_family = AF_INET6;
    }
}

bool Address::setIp(const char* text)
{
    if (text == nullptr || *text == '\0') {
        // No name at all: nothing for a resolver to look up (and no reason to
        // wake the name servers).
        KORVEL_NAT_LOG(logLevelError, "getaddrinfo failed with error: %d\n", EAI_NONAME);
        m_valid = false;
        return false;
    }
    const bool ipv6 = isIpv6Enabled();
    std::string query = ipv6 ? toIpv6Text(text) : std::string(text);

    // Ask only for the family the switch allows: a host name with both A and
    // AAAA records would otherwise give an IPv6 address to an IPv4 program.
    sockaddr_storage resolved;
    std::memset(&resolved, 0, sizeof(resolved));
    socklen_t length = 0;
    const int rc = resolve(query.c_str(), ipv6 ? AF_INET6 : AF_INET, &resolved, &length);
    if (rc != 0) {
        KORVEL_NAT_LOG(logLevelError, "getaddrinfo failed with error: %d\n", rc);
        m_valid = false;
        return false;
    }

    const int kind = kindOfFamily(resolved.ss_family);
    if (kind == kindUnknown) {
        KORVEL_NAT_LOG(logLevelWarn, "Address family: unknown\n");
    }
    init(kind);
    std::memcpy(&m_storage, &resolved, length < sizeof(m_storage) ? length : sizeof(m_storage));
    return true;
}

Address::Resolver Address::setResolver(const Resolver& resolver)
{
    ResolverSlot& slot = resolverSlot();
    Infra::CMutexGuard guard(slot.mutex);
    const Resolver previous = slot.resolver;
    slot.resolver = resolver.empty() ? systemResolver() : resolver;
    return previous;
}

int Address::resolve(const char* text, int family, sockaddr_storage* out, socklen_t* length)
{
    return currentResolver()(text, family, out, length);
}

Address::Resolver Address::systemResolver()
{
    return Resolver(&resolveWithSystem);
}

void Address::setPort(uint16_t port)
{
    if (m_kind == kindIpv4) {
        reinterpret_cast<sockaddr_in*>(&m_storage)->sin_port = htons(port);
    } else if (m_kind == kindIpv6) {
        reinterpret_cast<sockaddr_in6*>(&m_storage)->sin6_port = htons(port);
    }
}

const char* Address::getIp() const
{
    thread_local char text[INET6_ADDRSTRLEN];
    text[0] = '\0';
    if (m_kind == kindIpv4) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_addr, text, sizeof(text));
    } else if (m_kind == kindIpv6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_addr, text,
                  sizeof(text));
    }
    return text;
}

uint16_t Address::getPort() const
{
    if (m_kind == kindIpv4) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_port);
    }
    if (m_kind == kindIpv6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_port);
    }
    return 0;
}

bool Address::isUnspecified() const
{
    if (m_kind == kindIpv4) {
        return reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (m_kind == kindIpv6) {
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_addr);
    }
    return false;
}

void Address::updateFromStorage()
{
    m_kind = kindOfFamily(m_storage.ss_family);
    m_valid = true;
}

bool Address::operator==(const Address& other) const
{
    // The same host and port, whatever else the system left in the storage: an address filled
    // in by recvfrom may carry another length or stray padding than one built from text.
    const sockaddr* x = getSockAddr();
    const sockaddr* y = other.getSockAddr();
    if (x->sa_family != y->sa_family) {
        return false;
    }
    if (x->sa_family == AF_INET) {
        const sockaddr_in* p = reinterpret_cast<const sockaddr_in*>(x);
        const sockaddr_in* q = reinterpret_cast<const sockaddr_in*>(y);
        return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
    }
    if (x->sa_family == AF_INET6) {
        const sockaddr_in6* p = reinterpret_cast<const sockaddr_in6*>(x);
        const sockaddr_in6* q = reinterpret_cast<const sockaddr_in6*>(y);
        return p->sin6_port == q->sin6_port &&
               std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return m_length == other.m_length && std::memcmp(&m_storage, &other.m_storage, m_length) == 0;
}

bool Address::getLocalIP(std::set<std::string>& out)
{
    out.clear();
    {
        LocalOverride& local = localOverride();
        Infra::CMutexGuard guard(local.mutex);
        if (!local.ips.empty()) {
            out = local.ips;
            return true;
        }
    }

    // The host name resolves to a loopback address on a stock Debian host, so
    // the interfaces are asked instead.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        KORVEL_NAT_LOG(logLevelError, "getifaddrs error!\n");
        return false;
    }
    std::set<std::string> loopback;
    char text[INET_ADDRSTRLEN];
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
            continue;
        }
        if ((it->ifa_flags & IFF_LOOPBACK) != 0) {
            loopback.insert(text);
        } else {
            out.insert(text);
        }
    }
    freeifaddrs(list);
    if (out.empty()) {
        out = loopback;
    }
    return true;
}

void Address::setLocalIPOverride(const std::set<std::string>& ips)
{
    LocalOverride& local = localOverride();
    Infra::CMutexGuard guard(local.mutex);
    local.ips = ips;
}

void Address::clearLocalIPOverride()
{
    setLocalIPOverride(std::set<std::string>());
}

std::string Address::toIpv6Text(const char* text)
{
    if (text == nullptr) {
        return std::string();
    }
    if (std::strcmp(text, "0.0.0.0") == 0) {
        return "::";
    }
    if (std::strcmp(text, "127.0.0.1") == 0) {
        return "::1";
    }
    // IPv6 text stays as it is, and so does a host name, which the resolver
    // turns into IPv6 addresses itself; only IPv4 text goes behind the prefix.
    if (std::strchr(text, ':') != nullptr || !looksLikeIpv4Text(text)) {
        return text;
    }
    return std::string(nat64Prefix()) + text;
}

} // namespace Korvel::NATTraver
