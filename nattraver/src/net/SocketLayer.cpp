#include "net/SocketLayer.h"

#include "korvel/nattraver/Socket.h"

#include "korvel/infra/Time.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Korvel::NATTraver::SocketLayer {

namespace {

thread_local int t_lastErrno = 0;

// Records errno of a failed call and hands the call's result through.
int recordFailure(int result)
{
    if (result < 0) {
        t_lastErrno = errno;
    }
    return result;
}

} // namespace

int mapErrno(int error)
{
    switch (error) {
    case 0:
        return 0;
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
    case ENFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
    case EPIPE: // a send after the peer reset the connection
        return 10054;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    default:
        return error;
    }
}

int lastError()
{
    return mapErrno(t_lastErrno);
}

int lastErrno()
{
    return t_lastErrno;
}

void setLastError(int errnoValue)
{
    t_lastErrno = errnoValue;
}

const char* lastErrorText(char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return "";
    }
    // glibc's GNU strerror_r may return a static text instead of filling the
    // buffer; either way the caller gets its own copy.
    const char* text = strerror_r(t_lastErrno, buffer, static_cast<size_t>(size));
    if (text != buffer) {
        std::strncpy(buffer, text, static_cast<size_t>(size) - 1);
        buffer[size - 1] = '\0';
    }
    return buffer;
}

bool isWouldBlock(int code)
{
    return code == kErrorWouldBlock;
}

bool isInProgress(int code)
{
    return code == kErrorInProgress || code == kErrorWouldBlock;
}

bool isInterrupted(int code)
{
    return code == kErrorInterrupted;
}

int create(int family, int type, int protocol)
{
    // Close-on-exec: the programs this process starts must not inherit bound
    // ports and links.
    return recordFailure(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int close(int fd)
{
    return recordFailure(::close(fd));
}

int bind(int fd, const sockaddr* address, socklen_t length)
{
    return recordFailure(::bind(fd, address, length));
}

int listen(int fd, int backlog)
{
    return recordFailure(::listen(fd, backlog));
}

int accept(int fd, sockaddr* address, socklen_t* length)
{
    return recordFailure(::accept4(fd, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

int connect(int fd, const sockaddr* address, socklen_t length)
{
    return recordFailure(::connect(fd, address, length));
}

// MSG_NOSIGNAL on every send: a peer that closed must give an error, not a
// SIGPIPE that ends the process.
int send(int fd, const char* data, int length)
{
    return recordFailure(static_cast<int>(::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL)));
}

int sendTo(int fd, const char* data, int length, const sockaddr* to, socklen_t toLength)
{
    return recordFailure(
        static_cast<int>(::sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, to, toLength)));
}

int sendv(int fd, const SocketIoVec* entries, int count)
{
    if (count > kMaxIoVec) {
        count = kMaxIoVec;
    }
    iovec vectors[kMaxIoVec];
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (entries[i].len <= 0) {
            continue;
        }
        vectors[used].iov_base = const_cast<char*>(entries[i].data);
        vectors[used].iov_len = static_cast<size_t>(entries[i].len);
        ++used;
    }
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(used);
    return recordFailure(static_cast<int>(::sendmsg(fd, &message, MSG_NOSIGNAL)));
}

int recv(int fd, char* buffer, int size)
{
    return recordFailure(static_cast<int>(::recv(fd, buffer, static_cast<size_t>(size), 0)));
}

int recvFrom(int fd, char* buffer, int size, sockaddr* from, socklen_t* fromLength)
{
    return recordFailure(static_cast<int>(::recvfrom(fd, buffer, static_cast<size_t>(size), 0, from, fromLength)));
}

int getSockName(int fd, sockaddr* address, socklen_t* length)
{
    return recordFailure(::getsockname(fd, address, length));
}

int getPeerName(int fd, sockaddr* address, socklen_t* length)
{
    return recordFailure(::getpeername(fd, address, length));
}

int getSockOpt(int fd, int level, int name, void* value, socklen_t* length)
{
    return recordFailure(::getsockopt(fd, level, name, value, length));
}

int setSockOpt(int fd, int level, int name, const void* value, socklen_t length)
{
    return recordFailure(::setsockopt(fd, level, name, value, length));
}

int setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return recordFailure(flags);
    }
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) {
        return 0;
    }
    return recordFailure(::fcntl(fd, F_SETFL, wanted));
}

int pendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return t_lastErrno;
    }
    return error;
}

int unacknowledgedOutput(int fd)
{
    int queued = 0;
    if (recordFailure(::ioctl(fd, SIOCOUTQ, &queued)) != 0) {
        return -1;
    }
    return queued;
}

int shutdownSend(int fd)
{
    return recordFailure(::shutdown(fd, SHUT_WR));
}

int abortiveClose(int fd)
{
    const linger reset{1, 0};
    // Even when the option is refused the descriptor must go.
    setSockOpt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return close(fd);
}

int poll(int fd, int flags, int timeoutMs)
{
    // poll, not select: select's bitmap ends at descriptor 1023, and this
    // process opens far more descriptors than that.
    pollfd entry;
    entry.fd = fd;
    entry.events = 0;
    if ((flags & 1) != 0) {
        entry.events |= POLLIN;
    }
    if ((flags & 2) != 0) {
        entry.events |= POLLOUT;
    }
    const uint64_t deadline = Infra::monotonicMilliseconds() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    int wait = timeoutMs;
    for (;;) {
        entry.revents = 0;
        const int rc = ::poll(&entry, 1, wait);
        if (rc < 0 && errno == EINTR) {
            if (timeoutMs >= 0) {
                const uint64_t now = Infra::monotonicMilliseconds();
                wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            continue;
        }
        if (rc < 0) {
            return recordFailure(rc);
        }
        if (rc > 0 && (entry.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return recordFailure(-1);
        }
        return rc;
    }
}

namespace {

int changeMembership(int fd, const char* group, int option)
{
    ip_mreq request;
    std::memset(&request, 0, sizeof(request));
    if (group == nullptr || inet_pton(AF_INET, group, &request.imr_multiaddr) != 1) {
        errno = EINVAL;
        return recordFailure(-1);
    }
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return setSockOpt(fd, IPPROTO_IP, option, &request, sizeof(request));
}

} // namespace

int joinMulticast(int fd, const char* group)
{
    return changeMembership(fd, group, IP_ADD_MEMBERSHIP);
}

int leaveMulticast(int fd, const char* group)
{
    return changeMembership(fd, group, IP_DROP_MEMBERSHIP);
}

} // namespace Korvel::NATTraver::SocketLayer
