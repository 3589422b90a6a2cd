#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "korvel/tou/channel/P2PConfig.h"

namespace SignallingTest {

// Bytes placed so that they end exactly where an inaccessible page begins:
// a reader that looks one byte past what it was given faults at once, in
// every build, not only under the address sanitizer.
class CGuardedBytes
{
public:
    explicit CGuardedBytes(size_t capacity)
    {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_usable = (capacity + m_page - 1) / m_page * m_page;
        void* region =
            mmap(nullptr, m_usable + m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            abort();
        }
        m_region = static_cast<char*>(region);
        mprotect(m_region + m_usable, m_page, PROT_NONE);
    }
    ~CGuardedBytes() { munmap(m_region, m_usable + m_page); }
    CGuardedBytes(const CGuardedBytes&) = delete;
    CGuardedBytes& operator=(const CGuardedBytes&) = delete;

    // Copies the bytes in front of the guard page and returns their start.
    const char* place(const char* data, size_t length)
    {
        if (length > m_usable) {
            abort();
        }
        char* start = m_region + m_usable - length;
        memcpy(start, data, length);
        return start;
    }
    const char* place(const std::string& data) { return place(data.data(), data.size()); }

private:
    char* m_region = nullptr;
    size_t m_page = 0;
    size_t m_usable = 0;
};

// Sets the process's time zone for one test and puts the old one back.
class CZoneScope
{
public:
    explicit CZoneScope(const char* zone)
    {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) {
            m_old = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~CZoneScope()
    {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    CZoneScope(const CZoneScope&) = delete;
    CZoneScope& operator=(const CZoneScope&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace SignallingTest

namespace SignallingTest {

// One field of the X-WSSE header of a recorded request ("Created", "Nonce",
// ...), read by hand so a codec fault cannot hide here; "" when absent.
inline std::string wsseField(const std::string& bytes, const std::string& name)
{
    const size_t header = bytes.find("X-WSSE: ");
    if (header == std::string::npos) {
        return std::string();
    }
    const size_t lineEnd = bytes.find("\r\n", header);
    const std::string line = bytes.substr(header, lineEnd - header);
    const std::string key = name + "=\"";
    const size_t start = line.find(key);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = line.find('"', start + key.size());
    return line.substr(start + key.size(), end - start - key.size());
}

// The signalling configuration of a client talking to a stand-in on port.
inline Korvel::Tou::P2PConfig standInConfig(uint16_t port)
{
    Korvel::Tou::P2PConfig config;
    config.serverAddress = "127.0.0.1";
    config.serverPort = port;
    config.clientName = "P2PClient";
    config.passwordKey = "key";
    return config;
}

// The request path of a recorded datagram's first line.
inline std::string firstLine(const std::string& bytes)
{
    return bytes.substr(0, bytes.find("\r\n"));
}

} // namespace SignallingTest
