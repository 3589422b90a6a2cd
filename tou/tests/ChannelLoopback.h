#pragma once

// A whole tunnel on loopback for tests and benchmarks: a channel client and a
// channel server over two UDP sockets, driven by one proxy event driver, a
// TCP echo server as the device's port and players connected through
// the client. No signalling: the link result is built by hand.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "korvel/infra/Time.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/LinkThroughInfo.h"
#include "korvel/tou/channel/ProxyChannelClient.h"
#include "korvel/tou/channel/ProxyChannelServer.h"
#include "korvel/tou/channel/ProxyClientConfig.h"
#include "korvel/tou/proxy/ProxyEventDriver.h"
#include "korvel/tou/channel/ProxyServerConfig.h"

namespace Korvel::Tou::Testing {

inline sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A blocking loopback listener on a port the system picks.
inline int listenLoopback(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// receiveBuffer above 0 sizes the player's receive buffer before the
// connect, so the window it offers stays that small.
inline int connectLoopback(uint16_t port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits at most limitMs for fd to become ready for events.
inline bool waitReady(int fd, short events, int limitMs)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, limitMs) > 0;
}

inline bool sendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads until size bytes arrived, the peer closed or limitMs passed without
// data; returns the count read.
inline size_t recvAll(int fd, uint8_t* data, size_t size, int limitMs = 20000)
{
    size_t got = 0;
    while (got < size) {
        if (!waitReady(fd, POLLIN, limitMs)) {
            break;
        }
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    return got;
}

// How a connection's incoming stream ended.
enum class StreamEnd
{
    orderly, // the peer's close: the end of the stream
    reset,   // ECONNRESET: the stream was cut
    silent,  // nothing for the time limit
    failed,  // any other error
};

// Reads until the stream ends (or limitMs pass without data), chunk bytes at
// most at a time, appending what came to got when given. A talking reader
// sends one byte before each read, pauseUs apart; a send the peer no longer
// takes is ignored, as such a player does, and the reads go on to the end.
inline StreamEnd readStream(int fd, std::vector<uint8_t>* got, size_t chunk, bool talks, int pauseUs,
                            int limitMs)
{
    std::vector<uint8_t> buffer(chunk);
    const uint8_t byte = 'r';
    for (;;) {
        if (pauseUs > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
        if (talks) {
            ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (!waitReady(fd, POLLIN, limitMs)) {
            return StreamEnd::silent;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            return StreamEnd::orderly;
        }
        if (n < 0) {
            return errno == ECONNRESET ? StreamEnd::reset : StreamEnd::failed;
        }
        if (got) {
            got->insert(got->end(), buffer.begin(), buffer.begin() + n);
        }
    }
}

inline StreamEnd readToEnd(int fd, std::vector<uint8_t>* got = nullptr, int limitMs = 20000)
{
    return readStream(fd, got, 65536, false, 0, limitMs);
}

// Reads like a player that talks while it listens (receiver reports beside
// an interleaved stream, keep-alives): one byte sent before each read of at
// most 4 KiB (a player that takes the stream at its own pace leaves the tail
// of a fast answer waiting in the tunnel's connection).
inline StreamEnd readToEndTalking(int fd, std::vector<uint8_t>* got = nullptr, int pauseUs = 0,
                                  int limitMs = 20000)
{
    return readStream(fd, got, 4096, true, pauseUs, limitMs);
}

// How test failures print a StreamEnd.
inline void PrintTo(StreamEnd end, std::ostream* out)
{
    static const char* const names[] = {"an orderly close", "a reset", "nothing", "an error"};
    *out << names[int(end)];
}

// A UDP socket on a port the kernel picks: the library's own port-0 binds
// walk the same sequence in every process, so a stray datagram of one test
// process (a stream still sending to a socket that went) would reach the
// socket another process bound next under that number.
inline Memory::TSharedPtr<NATTraver::Socket> boundLoopbackUdp(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return Memory::TSharedPtr<NATTraver::Socket>(new NATTraver::Socket(fd, true));
}

inline void fillConnection(NATTraver::ConnectionInfo& info, uint16_t localPort, uint16_t remotePort)
{
    std::strcpy(info.local.host, "127.0.0.1");
    info.local.port = localPort;
    std::strcpy(info.remote.host, "127.0.0.1");
    info.remote.port = remotePort;
}

inline std::vector<uint8_t> randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = uint8_t(generator());
    }
    return bytes;
}

// Sends data through the player while reading the echo on another thread,
// optionally starting to read only after a pause; true when every byte came
// back in order.
inline bool echoesExactly(int player, const std::vector<uint8_t>& data, int readDelayMs = 0)
{
    std::vector<uint8_t> echoed(data.size());
    size_t got = 0;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
        got = recvAll(player, echoed.data(), echoed.size());
    });
    const bool sent = sendAll(player, data.data(), data.size());
    reader.join();
    return sent && got == data.size() && echoed == data;
}

// The device's port: echoes every connection on its own thread; a
// connection whose first bytes are "CLOSE" gets "BYE" and is closed.
class EchoServer
{
public:
    EchoServer()
    {
        m_listener = listenLoopback(m_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~EchoServer()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (int fd : m_connections) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& worker : m_workers) {
            worker.join();
        }
        // Closed only here, after every worker has left: a shutdown never
        // meets a number that was reused meanwhile.
        for (int fd : m_connections) {
            ::close(fd);
        }
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    // Connections whose peer has closed them (read end seen).
    int endsSeen() const { return m_endsSeen.load(); }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            ++m_accepted;
            std::lock_guard<std::mutex> guard(m_lock);
            m_connections.push_back(fd);
            m_workers.emplace_back([this, fd] { echo(fd); });
        }
    }
    void echo(int fd)
    {
        std::vector<uint8_t> buffer(65536);
        bool first = true;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                if (n == 0) {
                    ++m_endsSeen;
                }
                break;
            }
            if (first && n >= 5 && std::memcmp(buffer.data(), "CLOSE", 5) == 0) {
                sendAll(fd, reinterpret_cast<const uint8_t*>("BYE"), 3);
                break;
            }
            first = false;
            if (!sendAll(fd, buffer.data(), size_t(n))) {
                break;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_endsSeen{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<int> m_connections;
    std::vector<std::thread> m_workers;
};

// The device's port for the answer tests: takes one connection, reads a
// whole request of a known size, waits answerDelayMs, answers with bytes of a
// known seed and ends its sending side, as a server that knows the request's
// length does. It never sees the player's half-close.
class AnswerServer
{
public:
    AnswerServer(size_t requestSize, size_t answerSize, int answerDelayMs = 0)
        : m_answer(randomBytes(answerSize, 41))
    {
        m_listener = listenLoopback(m_port);
        m_thread = std::thread([this, requestSize, answerDelayMs] {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (fd < 0 || m_stopping) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    return;
                }
                m_connection = fd;
            }
            std::vector<uint8_t> request(requestSize);
            m_requestBytes = recvAll(fd, request.data(), request.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
            if (sendAll(fd, m_answer.data(), m_answer.size())) {
                ::shutdown(fd, SHUT_WR);
            }
        });
    }
    ~AnswerServer()
    {
        {
            // Wakes a send that a cut tunnel no longer takes.
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
            if (m_connection >= 0) {
                ::shutdown(m_connection, SHUT_RDWR);
            }
        }
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        if (m_connection >= 0) {
            ::close(m_connection);
        }
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    const std::vector<uint8_t>& answer() const { return m_answer; }
    size_t requestBytes() const { return m_requestBytes; }

private:
    std::vector<uint8_t> m_answer;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::mutex m_lock;
    bool m_stopping = false;
    int m_connection = -1;
    std::atomic<size_t> m_requestBytes{0};
    std::thread m_thread;
};

// Waits until the peer has acknowledged everything written to fd (at most
// limitMs): a close after that cannot drop what was sent.
inline bool waitAcknowledged(int fd, int limitMs = 10000)
{
    for (int waited = 0; waited < limitMs; waited += 5) {
        int queued = -1;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) {
            return queued == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The bytes waiting in fd's queue: SIOCINQ those received and not yet read,
// SIOCOUTQ those written and not yet acknowledged; 0 when it cannot tell.
inline size_t queuedBytes(int fd, unsigned long queue)
{
    int bytes = 0;
    return ::ioctl(fd, queue, &bytes) == 0 && bytes > 0 ? size_t(bytes) : 0;
}

namespace Detail {

inline bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// fd's own address (or its peer's); family 0 when it has none.
inline sockaddr_in addressOf(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0 || length != sizeof address) {
        address.sin_family = 0;
    }
    return address;
}

} // namespace Detail

// The descriptor of this process at the other end of the loopback TCP
// connection fd, or -1: both ends of a tunnel on loopback live here. A
// listener on the same address is no end of it.
inline int loopbackPeerOf(int fd)
{
    const sockaddr_in own = Detail::addressOf(fd, false);
    const sockaddr_in peer = Detail::addressOf(fd, true);
    for (int candidate = 0; candidate < 65536; ++candidate) {
        if (candidate != fd && Detail::sameAddress(Detail::addressOf(candidate, false), peer) &&
            Detail::sameAddress(Detail::addressOf(candidate, true), own)) {
            return candidate;
        }
    }
    return -1;
}

// Closes fd abortively: the peer reads a reset.
inline void abortConnection(int fd)
{
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// The device's port for the cut tests: takes one connection and runs play
// on it on its own thread; play answers how the connection ends then.
class OneConnectionServer
{
public:
    enum class Finish
    {
        close, // a plain close (a reset when input is left unread)
        abort, // SO_LINGER 0
    };

    explicit OneConnectionServer(std::function<Finish(int fd)> play, int receiveBuffer = 0)
    {
        m_listener = listenLoopback(m_port);
        if (receiveBuffer > 0) {
            // Inherited by the accepted connection, so its window stays small.
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        m_thread = std::thread([this, play] {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_connection = fd;
            }
            const Finish finish = play(fd);
            // Under the lock: the destructor never shuts down a number
            // closed meanwhile.
            std::lock_guard<std::mutex> guard(m_lock);
            if (finish == Finish::abort) {
                abortConnection(fd);
            } else {
                ::close(fd);
            }
            m_connection = -1;
            m_done = true;
        });
    }
    ~OneConnectionServer()
    {
        {
            // Wakes a play that waits on a connection nobody ends.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_connection >= 0) {
                ::shutdown(m_connection, SHUT_RDWR);
            }
        }
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    bool done()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_done;
    }

private:
    uint16_t m_port = 0;
    int m_listener = -1;
    std::mutex m_lock;
    int m_connection = -1;
    bool m_done = false;
    std::thread m_thread;
};

// The device's port that only reads: what came and how its stream ended.
class CountingServer
{
public:
    CountingServer()
        : m_server([this](int fd) {
              std::vector<uint8_t> buffer(65536);
              StreamEnd end = StreamEnd::silent;
              while (waitReady(fd, POLLIN, 60000)) {
                  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                  if (n <= 0) {
                      end = n == 0                ? StreamEnd::orderly
                            : errno == ECONNRESET ? StreamEnd::reset
                                                  : StreamEnd::failed;
                      break;
                  }
                  std::lock_guard<std::mutex> guard(m_lock);
                  m_got.insert(m_got.end(), buffer.begin(), buffer.begin() + n);
              }
              std::lock_guard<std::mutex> guard(m_lock);
              m_end = end;
              m_ended = true;
              return OneConnectionServer::Finish::close;
          })
    {
    }
    uint16_t port() const { return m_server.port(); }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_got.size();
    }
    bool ended()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ended;
    }
    StreamEnd end()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_end;
    }
    std::vector<uint8_t> got()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_got;
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_got;
    StreamEnd m_end = StreamEnd::silent;
    bool m_ended = false;
    // Last: its thread stops before the fields go.
    OneConnectionServer m_server;
};

// A player that uploads on its own thread: sends upload up to limit bytes
// while nobody stops it and the connection takes them, then ends its side as
// told.
class Uploader
{
public:
    enum class End
    {
        none,
        shutdown, // ends its sending side in order
        abort,    // SO_LINGER 0: the descriptor is closed
    };

    Uploader(int fd, const std::vector<uint8_t>& upload, size_t limit, End end)
        : m_thread([this, fd, &upload, limit, end] {
              size_t sent = 0;
              while (sent < limit && !m_stop) {
                  if (!waitReady(fd, POLLOUT, 100)) {
                      continue;
                  }
                  const ssize_t n = ::send(fd, upload.data() + sent, std::min(size_t(65536), limit - sent),
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                  if (n < 0 && errno == EAGAIN) {
                      continue;
                  }
                  if (n <= 0) {
                      break;
                  }
                  sent += size_t(n);
              }
              if (end == End::shutdown) {
                  ::shutdown(fd, SHUT_WR);
              } else if (end == End::abort) {
                  abortConnection(fd);
              }
          })
    {
    }
    ~Uploader() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A session clock that runs with the real one (or stands still, moved only
// by the test) and can be put forward: the sessions that read it then look
// as old as a test wants.
class SkewedClock
{
public:
    explicit SkewedClock(bool runs = true) : m_runs(runs) {}
    uint64_t read() { return (m_runs ? Infra::monotonicMilliseconds() : 0) + m_ahead.load(); }
    CProxySession::Clock clock() { return CProxySession::Clock(&SkewedClock::read, this); }
    void putForward(uint64_t ms) { m_ahead += ms; }

private:
    const bool m_runs;
    std::atomic<uint64_t> m_ahead{0};
};

// The two ends of one tunnel on loopback, ticked by one event driver.
class ChannelLoopback
{
public:
    explicit ChannelLoopback(const CProxyChannelServer::SwitchHandler& switchHandler = {})
        : m_clientOptions(new CProxyClientConfig), m_serverOptions(new CProxyServerConfig)
    {
        m_clientSocket = boundLoopbackUdp(m_clientPort);
        m_serverSocket = boundLoopbackUdp(m_serverPort);
        m_playerListener = listenLoopback(m_playerPort);

        NATTraver::ConnectionInfo serverSide{};
        fillConnection(serverSide, m_serverPort, m_clientPort);
        m_server.reset(new CProxyChannelServer("device-1", m_serverSocket, serverSide, 2, m_serverOptions,
                                               kLinkP2P, switchHandler));
        LinkThroughInfo link;
        link.deviceId = "device-1";
        link.socket = m_clientSocket;
        fillConnection(link.connection, m_clientPort, m_serverPort);
        link.mediaType = 2;
        link.peerVersion = "5.1.0";
        m_client.reset(
            new CProxyChannelClient(link, kLinkP2P, P2PConfig(), m_clientOptions, TraversalInfoHandler()));
        m_lastLongTask = Infra::monotonicMilliseconds();
        m_driver.reset(new CProxyEventDriver(CProxyEventDriver::Tick(&ChannelLoopback::tick, this)));
    }

    ~ChannelLoopback()
    {
        m_driver->stopThread();
        m_client.reset();
        m_server.reset();
        ::close(m_playerListener);
    }

    CProxyChannelClient& client() { return *m_client; }
    // For the sessions of both ends created from now on.
    void setSessionClock(const CProxySession::Clock& clock)
    {
        m_client->setSessionClock(clock);
        m_server->setSessionClock(clock);
    }
    bool hasClient() { return static_cast<bool>(m_client); }
    CProxyChannelServer* server() { return m_server.get(); }
    CProxyServerConfig& serverOptions() { return *m_serverOptions; }
    void setLongTasks(bool on) { m_longTasks = on; }

    bool connected() const
    {
        return m_client->getState() == CProxyChannel::stateConnSuccess &&
               (!m_server || m_server->getState() == CProxyChannel::stateConnSuccess);
    }

    // A player connected through the client to target on the device's side;
    // -1 when the accept failed.
    int connectPlayer(uint16_t targetPort, int receiveBuffer = 0)
    {
        const int player = connectLoopback(m_playerPort, receiveBuffer);
        const int accepted = ::accept4(m_playerListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (player < 0 || accepted < 0) {
            return -1;
        }
        m_client->createTcpSession(accepted, "127.0.0.1", targetPort);
        return player;
    }

    // The device vanishes without a word: its datagrams go to the discard
    // port from now on, its parting reset too, and then it is dropped.
    void dropServerSilently()
    {
        const sockaddr_in nowhere = loopbackAddress(9);
        ::connect(m_serverSocket->getFd(), reinterpret_cast<const sockaddr*>(&nowhere), sizeof nowhere);
        dropServer();
    }
    // Destroys the device's end: its stream resets the client's.
    void dropServer()
    {
        std::unique_ptr<CProxyChannelServer> server;
        {
            std::lock_guard<std::mutex> guard(m_tickLock);
            server.swap(m_server);
        }
    }
    // Destroys the client's end, as a deleted mapping or a released client
    // does.
    void dropClient()
    {
        std::unique_ptr<CProxyChannelClient> client;
        {
            std::lock_guard<std::mutex> guard(m_tickLock);
            client.swap(m_client);
        }
    }
    // Held: the ticks leave out the device channel's heartbeat, the only
    // place besides the send path that retries the control words its stream
    // refused (its stream and its pump run on their own threads, its
    // once-a-second task goes on). When this returns no heartbeat of it is
    // under way.
    void holdServerHeartbeat(bool held)
    {
        std::lock_guard<std::mutex> guard(m_tickLock);
        m_serverHeld = held;
    }
    // One tick now, on the caller's thread, in step with the driver's: a
    // test that moved the sessions' clock knows their heartbeats have seen
    // it when this returns.
    void tickNow() { tick(); }
    // On: a device channel that ended goes at the next tick, as the device's
    // proxy server releases it.
    void setReleaseDeadServer(bool on) { m_releaseDeadServer = on; }
    bool hasServer()
    {
        std::lock_guard<std::mutex> guard(m_tickLock);
        return static_cast<bool>(m_server);
    }
    // The device channel's sessions; 0 once it went.
    int serverSessionCount()
    {
        std::lock_guard<std::mutex> guard(m_tickLock);
        return m_server ? m_server->sessionCount() : 0;
    }
    // The device channel's once-a-second work at a time the test gives, in
    // step with the ticks.
    bool serverLongTask(uint64_t now)
    {
        std::lock_guard<std::mutex> guard(m_tickLock);
        return m_server && m_server->longTimeTaskDeal(now);
    }
    // The client goes silent, as a killed or stopped client program does:
    // its datagrams go to the discard port from now on.
    void silenceClient()
    {
        // Through the socket layer's connect, as the stream's own: the
        // reactor sends on the socket meanwhile, which the kernel serialises.
        m_clientSocket->setConnected(false);
        m_clientSocket->connect(NATTraver::Address("127.0.0.1", 9), 0);
    }

private:
    void tick()
    {
        // Declared before the guard: a released channel goes after it.
        std::unique_ptr<CProxyChannelServer> released;
        std::lock_guard<std::mutex> guard(m_tickLock);
        if (m_client) {
            m_client->heartbeat();
        }
        if (m_server && !m_serverHeld) {
            m_server->heartbeat();
            if (m_releaseDeadServer && m_server->getState() == CProxyChannel::stateDisconnect) {
                released.swap(m_server);
            }
        }
        const uint64_t now = Infra::monotonicMilliseconds();
        if (m_longTasks && now >= m_lastLongTask + 1000) {
            m_lastLongTask = now;
            if (m_client) {
                m_client->longTimeTaskDeal(now);
            }
            if (m_server) {
                m_server->longTimeTaskDeal(now);
            }
        }
    }

    Memory::TSharedPtr<CProxyClientConfig> m_clientOptions;
    Memory::TSharedPtr<CProxyServerConfig> m_serverOptions;
    Memory::TSharedPtr<NATTraver::Socket> m_clientSocket;
    Memory::TSharedPtr<NATTraver::Socket> m_serverSocket;
    uint16_t m_clientPort = 0;
    uint16_t m_serverPort = 0;
    int m_playerListener = -1;
    uint16_t m_playerPort = 0;
    std::unique_ptr<CProxyChannelServer> m_server;
    std::unique_ptr<CProxyChannelClient> m_client;
    std::mutex m_tickLock;
    // Under m_tickLock.
    bool m_serverHeld = false;
    std::atomic<bool> m_longTasks{true};
    std::atomic<bool> m_releaseDeadServer{false};
    uint64_t m_lastLongTask = 0;
    std::unique_ptr<CProxyEventDriver> m_driver;
};

// Makes the client's next count session ids ones the device already holds,
// as when the device still has a session the client has long forgotten:
// each is refused ("SINV") as the answer to its SYN, before any "CONN". The
// device's sessions connect to port first, and ready() tells that their
// "CONN" has crossed (and was dropped) before the client uses the ids. The
// client draws from a counter until the guard goes.
class OccupiedSessionIds
{
public:
    OccupiedSessionIds(ChannelLoopback& tunnel, uint16_t port, int count,
                       const std::function<int()>& accepted)
    {
        const int before = accepted();
        restart();
        for (int i = 0; i < count; ++i) {
            m_ids.push_back(CProxyChannelClient::createSessionId());
        }
        for (uint32_t id : m_ids) {
            tunnel.server()->createTcpSession("127.0.0.1", port, id);
        }
        m_ready = waitUntil([&] { return accepted() >= before + count; }) && answerThroughOwnSession(tunnel);
        restart();
    }
    ~OccupiedSessionIds()
    {
        CProxyChannelClient::sessionIdGenerator().setDraw(nullptr);
        CProxyChannelClient::sessionIdGenerator().reset();
    }
    const std::vector<uint32_t>& ids() const { return m_ids; }
    bool ready() const { return m_ready; }

private:
    static bool waitUntil(const std::function<bool()>& done)
    {
        for (int waited = 0; waited < 20000 && !done(); waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    // One answer through a session of the client's own (its id the next
    // draw, none of the occupied ones) from a port of ours, which then ends
    // the session. The device sends a session's "CONN" at its first sweep
    // after the connect is done; the occupied ids' connects were (the port
    // accepted them) before this session began, so its own "CONN" comes from
    // a sweep no earlier than theirs, and the answer only after that sweep
    // (both go into the stream under the session lock). The client reads the
    // stream in order: with the answer here, it has dropped every "CONN" of
    // the occupied ids.
    bool answerThroughOwnSession(ChannelLoopback& tunnel)
    {
        const int sessions = tunnel.client().sessionCount();
        const int player = tunnel.connectPlayer(m_answering.port());
        if (player < 0) {
            return false;
        }
        uint8_t answer[3] = {};
        const bool answered = sendAll(player, reinterpret_cast<const uint8_t*>("CLOSE"), 5) &&
                              recvAll(player, answer, sizeof answer) == sizeof answer &&
                              std::memcmp(answer, "BYE", 3) == 0 && readToEnd(player) == StreamEnd::orderly;
        ::close(player);
        return answered && waitUntil([&] { return tunnel.client().sessionCount() == sessions; });
    }
    static std::atomic<int>& counter()
    {
        static std::atomic<int> value{0};
        return value;
    }
    static int draw() { return (counter()++ * 7919 + 13) & 0x7FFF; }
    static void restart()
    {
        counter() = 0;
        CProxyChannelClient::sessionIdGenerator().setDraw(&OccupiedSessionIds::draw);
        CProxyChannelClient::sessionIdGenerator().reset();
    }

    std::vector<uint32_t> m_ids;
    EchoServer m_answering;
    bool m_ready = false;
};

} // namespace Korvel::Tou::Testing
