#pragma once

#include <functional>

#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"

namespace Korvel::Tou {

// One request/answer exchange over UDP with one server: the send and wait
// steps of the synchronous queries. Only datagrams from the server's own
// address that the caller's test accepts count as the answer; anything else
// is dropped and the wait goes on for what is left of it.
class CQueryExchange
{
public:
    // (datagram, length) -> true when it is the awaited answer.
    using Accept = std::function<bool(const char*, int)>;

    // socket may be empty: a socket of its own is made for the exchange. A
    // host that does not resolve or a port outside 1..65535 makes every send
    // fail.
    CQueryExchange(Memory::TSharedPtr<NATTraver::Socket> socket, const char* host, int port);

    static Accept anyAnswer();

    // Sends, then waits 200 ms; resends with waits growing by 100 ms while
    // their running sum stays below timeoutMs. The answer's length (the bytes
    // NUL-terminated in answer), else the last wait's result (0 or -1; -1 for
    // a failed first send or a limit <= 0).
    int query(const char* data, int length, char* answer, int size, int timeoutMs, const Accept& accept);
    // One send and one wait: the answer's length or -1.
    int once(const char* data, int length, char* answer, int size, int waitMs, const Accept& accept);

    // Waits up to waitMs for an accepted datagram without sending.
    int wait(char* answer, int size, int waitMs, const Accept& accept);

    // For a broadcast: the socket gets its descriptor now, since the option
    // needs one, and may then send to a broadcast address. False when either fails.
    bool enableBroadcast();
    // Takes the first accepted datagram from any sender (a broadcast is
    // answered by whoever hears it).
    void acceptAnySender() { m_anySender = true; }

    bool usable() const { return m_usable; }

private:
    int send(const char* data, int length);

    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    NATTraver::Address m_server;
    bool m_usable;
    bool m_anySender;
};

} // namespace Korvel::Tou
