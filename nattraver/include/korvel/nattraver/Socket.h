#pragma once

#include "korvel/nattraver/Address.h"

#include <atomic>
#include <cstdint>

#include <sys/time.h>

namespace Korvel::NATTraver {

// One {pointer, length} entry of a gather send; sendv consumes entries in
// place (a sent entry gets length 0, a part-sent one moves its pointer on).
struct SocketIoVec
{
    const char* data;
    int len;
};

// The non-blocking stream or datagram socket of the libraries. Transfers
// return the byte count, 0 when the call would block, -1 on failure.
class Socket
{
public:
    enum Type
    {
        typeStream = 1,
        typeDatagram = 2,
    };

    enum Option
    {
        optionReuseAddress = 0,
        optionReusePort = 1,
        optionSendBuffer = 2,
        optionReceiveBuffer = 3,
        optionNonBlocking = 4,
        optionNoDelay = 5,
        optionSendTimeout = 6,
        optionReceiveTimeout = 7,
        optionBroadcast = 8,
        optionNone9 = 9,
        optionNone10 = 10,
        optionNoEffect = 11,
        optionSocketType = 12,
    };

    enum SelectFlag
    {
        selectRead = 1,
        selectWrite = 2,
    };

    enum ErrorKind
    {
        errorSend = 0,
        errorReceive = 1,
    };

    static constexpr int kSendBufferSize = 65536;
    static constexpr int kReceiveBufferSize = 262144;
    static constexpr int kListenBacklog = 32;
    static constexpr int kMaxIoVec = 32;
    static constexpr int kPortBase = 16759;
    static constexpr int kPortSpan = 48777;
    static constexpr int kPortAttempts = 30000;

    // No descriptor yet; it is created for the family of the first address
    // used with bind, connect or sendTo.
    explicit Socket(bool datagram);
    // Adopts fd (made non-blocking); with ownsFd false it stays open when
    // this wrapper goes.
    Socket(int fd, bool ownsFd);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // An orderly close, even of a stream set to reset on close.
    int close();
    // Closes an owned stream socket with a reset: the peer reads ECONNRESET
    // instead of an orderly end, so a cut never looks like the end of the
    // stream; whatever was still queued to it is dropped. A descriptor that
    // is not owned is only let go of, as close does.
    int abort();
    // Whether the system resets the stream when its descriptor goes without
    // close() (a zero linger): when the process ends, or this wrapper with
    // it. Set while the stream may still be cut, so a process that dies
    // never leaves an orderly end behind; taken off when an orderly close
    // begins that the system may finish after us. 0, or -1 without a
    // descriptor or when the system refuses.
    int setResetOnClose(bool reset);
    // Ends the sending direction of a stream socket: the peer reads the end of
    // stream after everything already queued; receiving goes on. 0, or -1
    // without a descriptor or when the system refuses.
    int shutdownSend();
    // Hands the descriptor on: returns it (-1 when there is none) and forgets
    // it without closing, so its next holder is its one closer.
    int detach();
    int getFd() const { return m_fd; }
    bool ownsFd() const { return m_ownsFd; }
    int getFamily() const { return m_family; }
    int getType() const { return m_type; }
    void setType(int type) { m_type = type; }
    bool isConnected() const { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }
    bool isIpv6() const;

    // Creates the descriptor for the address's family: non-blocking, close-
    // on-exec, the library's buffer sizes. 0, or -1 (logged) when the system
    // refuses, for instance when descriptors run out, or when this wrapper
    // already holds a descriptor.
    int createSocket(const Address& address);

    int getSockName(Address& address);
    int getPeerName(Address& address);

    // Port 0 picks a port of the process-wide walk and writes it into address.
    int bind(Address& address);
    int listen();
    // The new non-blocking descriptor (the caller wraps it), or -1.
    int accept(Address& peer, uint32_t timeoutMs);
    // 0 when connected, -1 otherwise; a refused connection is -1 with the
    // refusal in lastError(). Timeout 0 does not wait for a pending connect.
    int connect(const Address& to, uint32_t timeoutMs);

    int send(const char* data, int len, uint32_t timeoutMs);
    int sendv(SocketIoVec* entries, int count, uint32_t timeoutMs);
    int sendTo(const char* data, int len, const Address& to);
    int recv(char* buffer, int size, uint32_t timeoutMs);
    // True once recv read the end of the peer's stream: its -1 then means
    // "no more to read", and the sending direction may still work.
    bool readEnded() const { return m_readEnded; }
    // Reads and drops what has come, at most about `limit` bytes, through
    // `scratch` (size bytes): the bytes dropped, or -1 once the stream has
    // ended (readEnded) or failed.
    int discard(char* scratch, int size, int limit);
    int recvFrom(char* buffer, int size, Address& from, uint32_t timeoutMs);

    // Waits on this descriptor for reading (1) and/or writing (2); null waits
    // without limit. Above 0 ready, 0 timed out, -1 failure.
    int select(int flags, timeval* tv);
    // The error a pending operation ended with (SO_ERROR, which reading
    // clears), Winsock-valued: 0 when a non-blocking connect succeeded, 10061
    // when it was refused. A refused connect is writable too, so writability
    // alone never means connected. -1 without a descriptor.
    int pendingError();
    // Bytes written to a stream socket that its peer has not taken yet (they
    // wait in the send queue); -1 without a descriptor or on failure.
    int unacknowledgedBytes();

    int setOption(int option, int value);
    int getOption(int option, int* value);

    int joinMulticast(const char* group);
    int leaveMulticast(const char* group);

    // The result convention: would-block and interruptions become 0, a
    // receive of 0 bytes (peer closed, empty datagram) -1.
    static int checkError(int result, int kind);

    // The Winsock-valued code of this thread's last failed socket call
    // (10035 would block, 10054 reset, 10061 refused, ...).
    static int lastError();

    // The port walk of bind with port 0, shared by the whole process.
    static int portForAttempt(uint16_t counter, int attempt);
    static uint16_t getPortCounter();
    static void setPortCounter(uint16_t counter);

    // Marks the entries covered by sent bytes as consumed.
    static void consumeIoVec(SocketIoVec* entries, int count, int sent);

private:
    int waitMs(int flags, uint32_t timeoutMs);
    // close and abort: the descriptor goes, with a reset when asked.
    int letGo(bool reset);

    int m_fd;
    int m_family;
    int m_type;
    int m_protocol;
    bool m_ownsFd;
    // A shared datagram socket is connected on one thread while a reactor
    // thread already reads it.
    std::atomic<bool> m_connected;
    bool m_readEnded = false;
    bool m_resetOnClose = false;
};

} // namespace Korvel::NATTraver
