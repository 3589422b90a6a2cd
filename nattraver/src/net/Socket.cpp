#include "korvel/nattraver/Socket.h"

#include "net/SocketLayer.h"

#include "korvel/nattraver/Log.h"

#include "korvel/infra/Time.h"

#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Korvel::NATTraver {

namespace {

std::atomic<uint16_t> g_portCounter{0};

constexpr int kErrorTextSize = 128;

int msFromTimeval(const timeval& tv)
{
    const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    if (ms < 0) {
        return 0;
    }
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

timeval timevalFromMs(uint32_t ms)
{
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

bool anyBytesLeft(const SocketIoVec* entries, int count)
{
    for (int i = 0; i < count; ++i) {
        if (entries[i].len > 0) {
            return true;
        }
    }
    return false;
}

// A destination the kernel would quietly turn into this host: an address
// that never resolved, or the any-address.
bool refusedDestination(const Address& to, const char* operation)
{
    if (!to.isValid()) {
        KORVEL_NAT_LOG(logLevelError, "[Socket::%s] destination address did not resolve\n", operation);
        SocketLayer::setLastError(EDESTADDRREQ);
        return true;
    }
    if (to.isUnspecified()) {
        KORVEL_NAT_LOG(logLevelError, "[Socket::%s] refused destination %s\n", operation, to.getIp());
        SocketLayer::setLastError(EADDRNOTAVAIL);
        return true;
    }
    return false;
}

// A negative length would reach the system as a huge size_t: a receive could
// then write past the caller's buffer, a send read past its data.
bool refusedLength(const void* data, int length)
{
    if (length < 0 || (data == nullptr && length > 0)) {
        SocketLayer::setLastError(EINVAL);
        return true;
    }
    return false;
}

// The retry loop of the stream sends: `pass` makes one platform send of what
// is left, `done` says whether all is out. Without a timeout one pass; with
// one, passes go on (waiting up to 10 ms for room between them) until all is
// sent, an error comes, or the time is over. The total sent, or -1.
template <class Pass, class Done> int sendLoop(int fd, uint32_t timeoutMs, Pass pass, Done done)
{
    const uint64_t start = timeoutMs != 0 ? Infra::monotonicMilliseconds() : 0;
    int total = 0;
    while (!done()) {
        const int rc = pass();
        if (rc > 0) {
            total += rc;
            if (done()) {
                break;
            }
        } else {
            const int checked = Socket::checkError(rc, Socket::errorSend);
            if (checked != 0) {
                return checked;
            }
        }
        if (timeoutMs == 0) {
            break;
        }
        SocketLayer::poll(fd, Socket::selectWrite, 10);
        if (Infra::monotonicMilliseconds() - start > timeoutMs) {
            break;
        }
    }
    return total;
}

// Level and name of the plain integer options of the table; false for the
// others, which need their own handling.
bool integerOption(int option, int& level, int& name)
{
    level = SOL_SOCKET;
    switch (option) {
    case Socket::optionReuseAddress:
        name = SO_REUSEADDR;
        return true;
    case Socket::optionReusePort:
        name = SO_REUSEPORT;
        return true;
    case Socket::optionSendBuffer:
        name = SO_SNDBUF;
        return true;
    case Socket::optionReceiveBuffer:
        name = SO_RCVBUF;
        return true;
    case Socket::optionNoDelay:
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
        return true;
    case Socket::optionBroadcast:
        name = SO_BROADCAST;
        return true;
    default:
        return false;
    }
}

} // namespace

Socket::Socket(bool datagram)
    : m_fd(-1), m_family(AF_INET), m_type(datagram ? typeDatagram : typeStream), m_protocol(0),
      m_ownsFd(true), m_connected(false)
{
}

Socket::Socket(int fd, bool ownsFd)
    : m_fd(fd), m_family(AF_INET), m_type(-1), m_protocol(0), m_ownsFd(ownsFd), m_connected(false)
{
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (SocketLayer::getSockName(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        m_family = storage.ss_family;
    }
    int type = -1;
    if (getOption(optionSocketType, &type) != 0) {
        KORVEL_NAT_LOG(logLevelError, "getOption[SOCKTYPE] failed\n");
        type = -1;
    }
    m_type = type;
    setOption(optionNonBlocking, 1);
}

Socket::~Socket()
{
    if (m_ownsFd && m_fd >= 0) {
        SocketLayer::close(m_fd);
    }
    m_fd = -1;
}

int Socket::close()
{
    if (m_resetOnClose) {
        setResetOnClose(false);
    }
    return letGo(false);
}

int Socket::abort()
{
    return letGo(true);
}

int Socket::letGo(bool reset)
{
    // A wrapper that does not own its descriptor lets go of it: closing it
    // here would close the owner's socket, or a later one given the same
    // number.
    if (m_fd >= 0 && m_ownsFd) {
        if (reset) {
            SocketLayer::abortiveClose(m_fd);
        } else {
            SocketLayer::close(m_fd);
        }
    }
    m_fd = -1;
    m_connected = false;
    m_resetOnClose = false;
    return 0;
}

int Socket::setResetOnClose(bool reset)
{
    if (m_fd < 0) {
        return -1;
    }
    const linger option{reset ? 1 : 0, 0};
    if (SocketLayer::setSockOpt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0) {
        return -1;
    }
    m_resetOnClose = reset;
    return 0;
}

int Socket::shutdownSend()
{
    return m_fd < 0 ? -1 : SocketLayer::shutdownSend(m_fd);
}

int Socket::detach()
{
    const int fd = m_fd;
    m_fd = -1;
    m_connected = false;
    m_resetOnClose = false;
    return fd;
}

int Socket::pendingError()
{
    if (m_fd < 0) {
        return -1;
    }
    const int error = SocketLayer::pendingError(m_fd);
    return error == 0 ? 0 : SocketLayer::mapErrno(error);
}

int Socket::unacknowledgedBytes()
{
    return m_fd < 0 ? -1 : SocketLayer::unacknowledgedOutput(m_fd);
}

bool Socket::isIpv6() const
{
    return m_family != AF_INET;
}

int Socket::createSocket(const Address& address)
{
    if (m_fd >= 0) {
        // A second descriptor would silently replace (and leak) the first.
        KORVEL_NAT_LOG(logLevelError, "[Socket::createSocket] socket %d already has a descriptor\n", m_fd);
        return -1;
    }
    const int family = address.isIpv6() ? AF_INET6 : AF_INET;
    const int type = (m_type == typeDatagram) ? SOCK_DGRAM : SOCK_STREAM;
    const int fd = SocketLayer::create(family, type, m_protocol);
    if (fd < 0) {
        // Out of descriptors is a failure of this socket, not of the process.
        char text[kErrorTextSize];
        KORVEL_NAT_LOG(logLevelError, "[Socket::createSocket]create socket error, errno %d, info: %s\n",
                       SocketLayer::lastErrno(), SocketLayer::lastErrorText(text, sizeof(text)));
        return -1;
    }
    m_fd = fd;
    m_family = family;
    setOption(optionNonBlocking, 1);
    setOption(optionSendBuffer, kSendBufferSize);
    setOption(optionReceiveBuffer, kReceiveBufferSize);
    setOption(optionNoEffect, 1);
    if (m_type != typeDatagram) {
        setOption(optionNoDelay, 1);
    }
    return 0;
}

int Socket::getSockName(Address& address)
{
    *address.getLengthPointer() = sizeof(sockaddr_storage);
    const int rc = SocketLayer::getSockName(m_fd, address.getSockAddr(), address.getLengthPointer());
    if (rc == 0) {
        address.updateFromStorage();
    }
    return rc;
}

int Socket::getPeerName(Address& address)
{
    *address.getLengthPointer() = sizeof(sockaddr_storage);
    const int rc = SocketLayer::getPeerName(m_fd, address.getSockAddr(), address.getLengthPointer());
    if (rc == 0) {
        address.updateFromStorage();
    }
    return rc;
}

int Socket::portForAttempt(uint16_t counter, int attempt)
{
    return (static_cast<int>(counter) + attempt) % kPortSpan + kPortBase;
}

uint16_t Socket::getPortCounter()
{
    return g_portCounter.load();
}

void Socket::setPortCounter(uint16_t counter)
{
    g_portCounter.store(counter);
}

int Socket::bind(Address& address)
{
    if (!address.isValid()) {
        KORVEL_NAT_LOG(logLevelError, "[Socket::bind] address did not resolve\n");
        SocketLayer::setLastError(EADDRNOTAVAIL);
        return -1;
    }
    if (m_fd < 0 && createSocket(address) != 0) {
        return -1;
    }
    if (address.getPort() != 0) {
        return SocketLayer::bind(m_fd, address.getSockAddr(), static_cast<socklen_t>(address.getLength()));
    }

    // Each port-0 bind starts just above the last port taken in this process.
    const uint16_t counter = static_cast<uint16_t>(g_portCounter.fetch_add(1) + 1);
    for (int i = 0; i < kPortAttempts; ++i) {
        address.setPort(static_cast<uint16_t>(portForAttempt(counter, i)));
        if (SocketLayer::bind(m_fd, address.getSockAddr(), static_cast<socklen_t>(address.getLength())) ==
            0) {
            g_portCounter.store(static_cast<uint16_t>((counter + i) % 65536));
            return 0;
        }
        // Only a taken port is worth trying the next one; any other refusal
        // (an address not of this host, a bound socket) holds for every port.
        const int error = SocketLayer::lastErrno();
        if (error != EADDRINUSE && error != EACCES) {
            break;
        }
    }
    address.setPort(0);
    return -1;
}

int Socket::listen()
{
    if (m_fd < 0) {
        return -1;
    }
    return SocketLayer::listen(m_fd, kListenBacklog);
}

int Socket::waitMs(int flags, uint32_t timeoutMs)
{
    timeval tv = timevalFromMs(timeoutMs);
    return select(flags, &tv);
}

int Socket::accept(Address& peer, uint32_t timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    if (timeoutMs != 0 && waitMs(selectRead, timeoutMs) < 0) {
        return -1;
    }
    *peer.getLengthPointer() = sizeof(sockaddr_storage);
    const int fd = SocketLayer::accept(m_fd, peer.getSockAddr(), peer.getLengthPointer());
    if (fd < 0) {
        return -1;
    }
    peer.updateFromStorage();
    // accept4 already made it non-blocking and close-on-exec.
    const int sendBuffer = kSendBufferSize;
    const int receiveBuffer = kReceiveBufferSize;
    const int noDelay = 1;
    SocketLayer::setSockOpt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    SocketLayer::setSockOpt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    SocketLayer::setSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return fd;
}

int Socket::connect(const Address& to, uint32_t timeoutMs)
{
    if (m_connected) {
        return 0;
    }
    if (refusedDestination(to, "connect")) {
        return -1;
    }
    if (m_fd < 0 && createSocket(to) != 0) {
        return -1;
    }
    char text[kErrorTextSize];
    if (SocketLayer::connect(m_fd, to.getSockAddr(), static_cast<socklen_t>(to.getLength())) == 0) {
        m_connected = true;
        return 0;
    }
    const int code = SocketLayer::lastError();
    if (SocketLayer::lastErrno() == EISCONN) {
        // An earlier connect without waiting has completed since.
        m_connected = true;
        return 0;
    }
    if (!SocketLayer::isInProgress(code) && SocketLayer::lastErrno() != EALREADY) {
        KORVEL_NAT_LOG(logLevelError, "[Socket::connect] errno = %d, strerror = %s\n", code,
                       SocketLayer::lastErrorText(text, sizeof(text)));
        return -1;
    }
    if (timeoutMs == 0) {
        return -1;
    }
    const int ready = waitMs(selectWrite, timeoutMs);
    if (ready > 0) {
        // Writable only says the attempt is over; SO_ERROR says how it ended
        // (a refused connect is writable too).
        const int pending = SocketLayer::pendingError(m_fd);
        if (pending == 0) {
            m_connected = true;
            return 0;
        }
        SocketLayer::setLastError(pending);
        KORVEL_NAT_LOG(logLevelError, "[Socket::connect] errno = %d, strerror = %s\n",
                       SocketLayer::lastError(), SocketLayer::lastErrorText(text, sizeof(text)));
        return -1;
    }
    if (ready == 0) {
        SocketLayer::setLastError(ETIMEDOUT);
        return -1;
    }
    KORVEL_NAT_LOG(logLevelError, "[Socket::connect] selct return %d, errno = %d, strerror = %s\n", ready,
                   SocketLayer::lastError(), SocketLayer::lastErrorText(text, sizeof(text)));
    return -1;
}

int Socket::send(const char* data, int len, uint32_t timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    if (data == nullptr || len <= 0) {
        return 0;
    }
    int sent = 0;
    return sendLoop(
        m_fd, timeoutMs,
        [&] {
            const int rc = SocketLayer::send(m_fd, data + sent, len - sent);
            sent += rc > 0 ? rc : 0;
            return rc;
        },
        [&] { return sent >= len; });
}

void Socket::consumeIoVec(SocketIoVec* entries, int count, int sent)
{
    for (int i = 0; i < count && sent > 0; ++i) {
        if (entries[i].len <= 0) {
            continue;
        }
        if (sent >= entries[i].len) {
            sent -= entries[i].len;
            entries[i].len = 0;
        } else {
            entries[i].data += sent;
            entries[i].len -= sent;
            sent = 0;
        }
    }
}

int Socket::sendv(SocketIoVec* entries, int count, uint32_t timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    if (entries == nullptr || count <= 0) {
        return 0;
    }
    if (count > kMaxIoVec) {
        KORVEL_NAT_LOG(logLevelError, "[Socket::sendv] %d entries, at most %d\n", count, kMaxIoVec);
        return -1;
    }
    return sendLoop(
        m_fd, timeoutMs,
        [&] {
            const int rc = SocketLayer::sendv(m_fd, entries, count);
            if (rc > 0) {
                consumeIoVec(entries, count, rc);
            }
            return rc;
        },
        [&] { return !anyBytesLeft(entries, count); });
}

int Socket::sendTo(const char* data, int len, const Address& to)
{
    if (refusedLength(data, len) || refusedDestination(to, "sendTo")) {
        return -1;
    }
    if (m_fd < 0 && createSocket(to) != 0) {
        return -1;
    }
    const int rc =
        SocketLayer::sendTo(m_fd, data, len, to.getSockAddr(), static_cast<socklen_t>(to.getLength()));
    if (rc > 0) {
        return rc;
    }
    return checkError(rc, errorSend);
}

int Socket::recv(char* buffer, int size, uint32_t timeoutMs)
{
    if (!m_connected || m_fd < 0 || refusedLength(buffer, size)) {
        return -1;
    }
    if (timeoutMs != 0 && waitMs(selectRead, timeoutMs) <= 0) {
        return -1;
    }
    const int rc = SocketLayer::recv(m_fd, buffer, size);
    if (rc == 0 && size > 0) {
        m_readEnded = true;
    }
    if (rc < 1) {
        return checkError(rc, errorReceive);
    }
    return rc;
}

int Socket::discard(char* scratch, int size, int limit)
{
    int dropped = 0;
    while (dropped < limit) {
        const int n = recv(scratch, size, 0);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        dropped += n;
    }
    return dropped;
}

int Socket::recvFrom(char* buffer, int size, Address& from, uint32_t timeoutMs)
{
    if (m_fd < 0 || refusedLength(buffer, size)) {
        return -1;
    }
    if (timeoutMs != 0 && waitMs(selectRead, timeoutMs) <= 0) {
        return -1;
    }
    *from.getLengthPointer() = sizeof(sockaddr_storage);
    const int rc = SocketLayer::recvFrom(m_fd, buffer, size, from.getSockAddr(), from.getLengthPointer());
    if (rc >= 0) {
        from.updateFromStorage();
    }
    if (rc < 1) {
        return checkError(rc, errorReceive);
    }
    return rc;
}

int Socket::select(int flags, timeval* tv)
{
    if (m_fd < 0) {
        return -1;
    }
    const int rc = SocketLayer::poll(m_fd, flags, tv != nullptr ? msFromTimeval(*tv) : -1);
    if (rc < 0) {
        char text[kErrorTextSize];
        KORVEL_NAT_LOG(logLevelError, "[Socket::select] errno = %d, strerror = %s\n",
                       SocketLayer::lastError(), SocketLayer::lastErrorText(text, sizeof(text)));
        return -1;
    }
    return rc;
}

int Socket::setOption(int option, int value)
{
    if (m_fd < 0) {
        return -1;
    }
    int level = 0;
    int name = 0;
    if (integerOption(option, level, name)) {
        return SocketLayer::setSockOpt(m_fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
    }
    switch (option) {
    case optionNonBlocking:
        return SocketLayer::setNonBlocking(m_fd, value != 0) == 0 ? 0 : -1;
    case optionSendTimeout:
    case optionReceiveTimeout: {
        const timeval tv = timevalFromMs(static_cast<uint32_t>(value < 0 ? 0 : value));
        name = option == optionSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO;
        return SocketLayer::setSockOpt(m_fd, SOL_SOCKET, name, &tv, sizeof(tv)) == 0 ? 0 : -1;
    }
    case optionNoEffect:
        return 0;
    default:
        return -1;
    }
}

int Socket::getOption(int option, int* value)
{
    if (m_fd < 0 || value == nullptr) {
        return -1;
    }
    int level = 0;
    int name = 0;
    if (!integerOption(option, level, name)) {
        switch (option) {
        case optionSendTimeout:
        case optionReceiveTimeout: {
            timeval tv{};
            socklen_t length = sizeof(tv);
            name = option == optionSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO;
            if (SocketLayer::getSockOpt(m_fd, SOL_SOCKET, name, &tv, &length) != 0) {
                return -1;
            }
            *value = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            return 0;
        }
        case optionSocketType:
            level = SOL_SOCKET;
            name = SO_TYPE;
            break;
        default:
            return -1;
        }
    }
    int result = 0;
    socklen_t length = sizeof(result);
    if (SocketLayer::getSockOpt(m_fd, level, name, &result, &length) != 0) {
        return -1;
    }
    *value = result;
    return 0;
}

int Socket::joinMulticast(const char* group)
{
    if (m_fd < 0 || isIpv6()) {
        return -1;
    }
    return SocketLayer::joinMulticast(m_fd, group) == 0 ? 0 : -1;
}

int Socket::leaveMulticast(const char* group)
{
    if (m_fd < 0 || isIpv6()) {
        return -1;
    }
    return SocketLayer::leaveMulticast(m_fd, group) == 0 ? 0 : -1;
}

int Socket::checkError(int result, int kind)
{
    if (result == -1) {
        const int code = SocketLayer::lastError();
        if (code == 0 || SocketLayer::isInterrupted(code) || SocketLayer::isWouldBlock(code)) {
            return 0;
        }
        return -1;
    }
    if (result == 0 && kind == errorReceive) {
        return -1;
    }
    return result;
}

int Socket::lastError()
{
    return SocketLayer::lastError();
}

} // namespace Korvel::NATTraver
