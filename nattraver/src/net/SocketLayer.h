#pragma once

#include <cstdint>

#include <sys/socket.h>

namespace Korvel::NATTraver {

struct SocketIoVec;

// The thin portability layer under Socket: one function per platform call.
// Failures record the thread's last socket error both as errno and as the
// Winsock-valued number the rest of the system works with (10035 would
// block, 10054 reset, ...).
namespace SocketLayer {

constexpr int kErrorInterrupted = 10004;
constexpr int kErrorWouldBlock = 10035;
constexpr int kErrorInProgress = 10036;

constexpr int kMaxIoVec = 32;

// errno to the Winsock-valued number; unknown values pass through unchanged.
int mapErrno(int error);

// The calling thread's last socket error (Winsock-valued) and its errno.
int lastError();
int lastErrno();
// Records an error found without a failing call (SO_ERROR, refusals).
void setLastError(int errnoValue);
// The system text of the last errno, into a caller's buffer of 128 bytes.
const char* lastErrorText(char* buffer, int size);

bool isWouldBlock(int code);
bool isInProgress(int code);
bool isInterrupted(int code);

int create(int family, int type, int protocol);
int close(int fd);
int bind(int fd, const sockaddr* address, socklen_t length);
int listen(int fd, int backlog);
int accept(int fd, sockaddr* address, socklen_t* length);
int connect(int fd, const sockaddr* address, socklen_t length);
int send(int fd, const char* data, int length);
int sendTo(int fd, const char* data, int length, const sockaddr* to, socklen_t toLength);
int sendv(int fd, const SocketIoVec* entries, int count);
int recv(int fd, char* buffer, int size);
int recvFrom(int fd, char* buffer, int size, sockaddr* from, socklen_t* fromLength);
int getSockName(int fd, sockaddr* address, socklen_t* length);
int getPeerName(int fd, sockaddr* address, socklen_t* length);
int getSockOpt(int fd, int level, int name, void* value, socklen_t* length);
int setSockOpt(int fd, int level, int name, const void* value, socklen_t length);
int setNonBlocking(int fd, bool on);
// SO_ERROR: the pending error of a non-blocking connect, 0 when none.
int pendingError(int fd);
// Bytes of a stream socket's send queue that its peer has not acknowledged
// yet (SIOCOUTQ); -1 when the system refuses.
int unacknowledgedOutput(int fd);
// Ends the sending direction of a stream socket (SHUT_WR): the peer reads
// the end of stream after everything queued before it.
int shutdownSend(int fd);
// Closes with a reset (SO_LINGER 0): queued output is dropped and the peer
// reads ECONNRESET.
int abortiveClose(int fd);
// Waits on one descriptor: flags 1 read, 2 write; timeoutMs < 0 waits
// without limit. Above 0 ready, 0 timed out, -1 failure. Interrupted waits
// resume with the time that is left.
int poll(int fd, int flags, int timeoutMs);
int joinMulticast(int fd, const char* group);
int leaveMulticast(int fd, const char* group);

} // namespace SocketLayer

} // namespace Korvel::NATTraver
