#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/p2psdk/UdpClientNotify.h"

namespace Korvel::Tou {

// The port devices listen on for LAN requests.
inline constexpr uint16_t kLanBroadcastPort = 28591;

// The UDP endpoint of the signalling SDK objects: one main socket polled every
// 10 ms on the "udp client thread", an optional LAN broadcast socket and a
// one-shot timer in whole seconds, all reported through IUdpClientNotify.
// Owned by its notify object, which must call close before destroying it.
class CUdpClient
{
public:
    explicit CUdpClient(IUdpClientNotify* notify);
    virtual ~CUdpClient();

    CUdpClient(const CUdpClient&) = delete;
    CUdpClient& operator=(const CUdpClient&) = delete;

    // Makes the main socket (bound to bindAddress when given; otherwise its
    // port comes with the first send) and starts polling. False when the
    // socket cannot be made or the client already runs.
    bool start(const NATTraver::Address* bindAddress);
    // Stops polling, drops the main socket and returns notify's onClose, which
    // may destroy this client: nothing of it is touched after that call. Safe
    // from inside a notify callback.
    int close();

    Memory::TSharedPtr<NATTraver::Socket> getSocket() const;

    // The main socket's send: bytes sent, 0 would block, -1 failure.
    int sendTo(const char* data, int length, const NATTraver::Address& to);
    // One non-blocking receive on the main socket: bytes, 0 nothing, -1 failure.
    int recvFrom(char* buffer, int size, NATTraver::Address& from);

    // Binds the broadcast socket to 0.0.0.0:port with address reuse; tests
    // pick a port of their own.
    bool bindBroadCastPort(uint16_t port = kLanBroadcastPort);
    // One receive on the broadcast socket, waiting up to timeoutMs.
    int recvBroadCast(char* buffer, int size, NATTraver::Address& from, int timeoutMs);
    void closeBroadCastPort();

    // Arms the one-shot timer: onTimer once seconds have passed (at the next
    // poll for 0). The clock is monotonic, so setting the system time never
    // fires or delays it.
    void setTimer(int seconds);

private:
    bool poll();

    Memory::TSharedPtr<NATTraver::Socket> mainSocket() const;
    Memory::TSharedPtr<NATTraver::Socket> broadcastSocket() const;

    IUdpClientNotify* m_notify;
    // Guards the two socket pointers, which the poll reads while the owner's
    // thread may replace them; never held across a call into the socket.
    mutable Infra::CMutex m_lock;
    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    Memory::TSharedPtr<NATTraver::Socket> m_broadcastSocket;
    std::atomic<int> m_timerLength;
    // Monotonic milliseconds when armed, plus one; 0 = off.
    std::atomic<uint64_t> m_timerStart;
    bool m_polling;
    // False once this client is gone: the poll checks it after every callback,
    // since a callback may close and destroy the client.
    std::shared_ptr<std::atomic<bool>> m_alive;
};

} // namespace Korvel::Tou
