#pragma once

#include "korvel/infra/Function.h"

#include <cstdint>
#include <set>
#include <string>

#include <sys/socket.h>

namespace Korvel::NATTraver {

// Switches every address built afterwards to IPv6, with IPv4 text rewritten
// into the NAT64 prefix. Set once, before addresses are built.
void enableIpv6(bool on);
bool isIpv6Enabled();

// The NAT64 prefix put in front of IPv4 text when the IPv6 switch is on.
const char* nat64Prefix();

// A socket address value: built from text or a host name and a port, handed
// to the socket calls by pointer and length, turned back into text and port.
class Address
{
public:
    enum Kind
    {
        kindIpv4 = 0,
        kindIpv6 = 1,
        kindLocal = 2,
        kindUnknown = 3,
    };

    // The any-address of the current family (IPv6 when the switch is on).
    Address();
    // Resolves text or a host name; when that fails the address is invalid
    // (isValid() false) and is refused by the socket calls.
    Address(const char* ip, uint16_t port);

    void init(int kind);
    void setKind(int kind);
    int getKind() const { return m_kind; }

    // Resolves text or a host name, through the resolver in place, for the
    // family the IPv6 switch allows. On failure the former value is kept, the
    // address is marked invalid and false is returned.
    bool setIp(const char* text);

    // Turns text or a host name into the first address of `family` (AF_INET
    // or AF_INET6), port 0: 0 with the address in `out` and its size in
    // `length`, or a getaddrinfo error code.
    typedef Infra::TFunction4<int, const char*, int, sockaddr_storage*, socklen_t*> Resolver;
    // Replaces the resolver every later setIp uses and returns the one in
    // place; an empty resolver brings back the system's. Tests install their
    // own, so that no name server is ever asked.
    static Resolver setResolver(const Resolver& resolver);
    // The platform's getaddrinfo, which blocks for as long as the name
    // servers take.
    static Resolver systemResolver();
    // One lookup through the resolver in place, whatever the IPv6 switch says.
    static int resolve(const char* text, int family, sockaddr_storage* out, socklen_t* length);
    void setPort(uint16_t port);

    // Dotted IPv4 or IPv6 text in a per-thread buffer (copy it before the
    // next conversion on this thread); "" for other kinds, never null.
    const char* getIp() const;
    // Host-order port of an IPv4 or IPv6 address; 0 for other kinds.
    uint16_t getPort() const;

    // False after a failed resolution, until the next successful one.
    bool isValid() const { return m_valid; }
    // The any-address (0.0.0.0 or ::): fine to bind, never a destination.
    bool isUnspecified() const;

    sockaddr* getSockAddr() { return reinterpret_cast<sockaddr*>(&m_storage); }
    const sockaddr* getSockAddr() const { return reinterpret_cast<const sockaddr*>(&m_storage); }
    int getLength() const { return static_cast<int>(m_length); }
    // For the calls that report the peer's address and update its length.
    socklen_t* getLengthPointer() { return &m_length; }
    // After a platform call filled the storage: kind from the stored family,
    // and the address counts as valid.
    void updateFromStorage();

    bool isIpv6() const { return m_kind != kindIpv4; }

    bool operator==(const Address& other) const;
    bool operator!=(const Address& other) const { return !(*this == other); }

    // This host's IPv4 addresses as text: interfaces that are up, loopback
    // only when nothing else is there. The set is replaced, not extended.
    static bool getLocalIP(std::set<std::string>& out);
    // Tests pin the local list to known addresses; an empty override (or
    // clearLocalIPOverride) returns to the interfaces.
    static void setLocalIPOverride(const std::set<std::string>& ips);
    static void clearLocalIPOverride();

    // Text as the IPv6 switch needs it: "0.0.0.0" -> "::", "127.0.0.1" ->
    // "::1", text with ':' or a host name unchanged, IPv4 text behind the
    // NAT64 prefix.
    static std::string toIpv6Text(const char* text);

private:
    int m_kind;
    socklen_t m_length;
    sockaddr_storage m_storage;
    bool m_valid;
};

} // namespace Korvel::NATTraver
