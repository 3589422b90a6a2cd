#pragma once

namespace Korvel::NATTraver {

// Brings the platform's socket library up before main and down at exit.
// POSIX sockets need no start-up call, so the object only keeps its place.
class SocketStartup
{
public:
    SocketStartup();
    ~SocketStartup();
    bool started() const { return m_started; }

private:
    bool m_started;
};

} // namespace Korvel::NATTraver
