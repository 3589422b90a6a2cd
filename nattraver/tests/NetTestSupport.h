#pragma once

#include "korvel/nattraver/Address.h"

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Korvel::NATTraver::Testing {

// Polls cond until it holds or a generous bound passes; the tests never
// measure speed, they only must not hang.
template <class Cond> bool waitUntil(Cond cond, int boundMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes room for at least count descriptors; false when the hard limit is lower.
inline bool raiseDescriptorLimit(rlim_t count)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= count) {
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) {
        return false;
    }
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Holds descriptors open so that the next ones the test opens are numbered
// above `above` (select's bitmap ends at 1023).
class DescriptorFiller
{
public:
    explicit DescriptorFiller(int above)
    {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            m_fds.push_back(fd);
            if (fd >= above) {
                break;
            }
        }
    }
    ~DescriptorFiller()
    {
        for (int fd : m_fds) {
            ::close(fd);
        }
    }
    bool reached(int above) const { return !m_fds.empty() && m_fds.back() >= above; }

private:
    std::vector<int> m_fds;
};

// While it lives, every address resolves its text through `resolver`, not
// through the system: a test that needs a host name never asks a name server.
class ScopedResolver
{
public:
    explicit ScopedResolver(const Address::Resolver& resolver) : m_previous(Address::setResolver(resolver)) {}
    ~ScopedResolver() { Address::setResolver(m_previous); }
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;

private:
    Address::Resolver m_previous;
};

// A resolver that knows no name, as the name servers answer for a name that does not exist.
inline int resolveNoName(const char*, int, sockaddr_storage*, socklen_t*)
{
    return EAI_NONAME;
}

// A resolver that reads address text (dotted IPv4, IPv6) and knows no name at all.
inline int resolveAddressTextOnly(const char* text, int family, sockaddr_storage* out, socklen_t* length)
{
    std::memset(out, 0, sizeof(*out));
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            *length = sizeof(sockaddr_in);
            return 0;
        }
    } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            *length = sizeof(sockaddr_in6);
            return 0;
        }
    }
    return EAI_NONAME;
}

} // namespace Korvel::NATTraver::Testing
