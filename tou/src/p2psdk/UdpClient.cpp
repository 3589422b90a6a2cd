#include "korvel/tou/p2psdk/UdpClient.h"

#include "korvel/tou/p2psdk/UdpClientSingleThread.h"

#include <korvel/infra/Time.h>
#include <korvel/nattraver/Log.h>

namespace Korvel::Tou {

using NATTraver::logLevelError;
using NATTraver::logLevelTrace;
using SocketPtr = Memory::TSharedPtr<NATTraver::Socket>;

CUdpClientSingleThread::CUdpClientSingleThread() : CProxySingleThread("udp client thread")
{
    CreateThread();
}

CUdpClientSingleThread* CUdpClientSingleThread::instance()
{
    static CUdpClientSingleThread* const thread = new CUdpClientSingleThread;
    return thread;
}

CUdpClient::CUdpClient(IUdpClientNotify* notify)
    : m_notify(notify), m_timerLength(0), m_timerStart(0), m_polling(false),
      m_alive(std::make_shared<std::atomic<bool>>(true))
{
}

CUdpClient::~CUdpClient()
{
    *m_alive = false;
    // An owner that forgot close must not leave a task that calls into freed memory.
    if (m_polling) {
        CUdpClientSingleThread::instance()->removeTask(ProxyTask(&CUdpClient::poll, this));
    }
}

bool CUdpClient::start(const NATTraver::Address* bindAddress)
{
    if (m_polling) {
        return false;
    }
    SocketPtr socket(new NATTraver::Socket(true));
    if (bindAddress != nullptr) {
        NATTraver::Address address = *bindAddress;
        socket->bind(address);
    } else if (socket->createSocket(NATTraver::Address()) != 0) {
        // The descriptor exists before the poll reads it: made lazily by the
        // owner's first send it would change under the poll thread. The port
        // still comes with the first send.
        return false;
    }
    socket->setConnected(true);
    {
        Infra::CMutexGuard guard(m_lock);
        m_socket = socket;
    }
    m_polling = true;
    CUdpClientSingleThread::instance()->addTask(ProxyTask(&CUdpClient::poll, this));
    return true;
}

int CUdpClient::close()
{
    if (m_polling) {
        // From the poll thread itself the task is only marked and goes after the pass.
        CUdpClientSingleThread::instance()->removeTask(ProxyTask(&CUdpClient::poll, this));
        m_polling = false;
    }
    {
        Infra::CMutexGuard guard(m_lock);
        m_socket.reset();
    }
    IUdpClientNotify* const notify = m_notify;
    return notify != nullptr ? notify->onClose() : 0;
}

SocketPtr CUdpClient::mainSocket() const
{
    Infra::CMutexGuard guard(m_lock);
    return m_socket;
}

SocketPtr CUdpClient::broadcastSocket() const
{
    Infra::CMutexGuard guard(m_lock);
    return m_broadcastSocket;
}

SocketPtr CUdpClient::getSocket() const
{
    return mainSocket();
}

int CUdpClient::sendTo(const char* data, int length, const NATTraver::Address& to)
{
    const SocketPtr socket = mainSocket();
    return socket ? socket->sendTo(data, length, to) : -1;
}

int CUdpClient::recvFrom(char* buffer, int size, NATTraver::Address& from)
{
    const SocketPtr socket = mainSocket();
    return socket ? socket->recvFrom(buffer, size, from, 0) : -1;
}

bool CUdpClient::bindBroadCastPort(uint16_t port)
{
    SocketPtr socket(new NATTraver::Socket(true));
    NATTraver::Address address("0.0.0.0", port);
    if (socket->createSocket(address) != 0) {
        KORVEL_NAT_LOG(logLevelError, "create socket fail\n");
        return false;
    }
    socket->setOption(NATTraver::Socket::optionReuseAddress, 1);
    if (socket->bind(address) != 0) {
        KORVEL_NAT_LOG(logLevelError, "bind fail\n");
        return false;
    }
    KORVEL_NAT_LOG(logLevelTrace, "bind success, port:%d\n", port);
    Infra::CMutexGuard guard(m_lock);
    m_broadcastSocket = socket;
    return true;
}

int CUdpClient::recvBroadCast(char* buffer, int size, NATTraver::Address& from, int timeoutMs)
{
    const SocketPtr socket = broadcastSocket();
    if (!socket) {
        return -1;
    }
    return socket->recvFrom(buffer, size, from, static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0));
}

void CUdpClient::closeBroadCastPort()
{
    SocketPtr dropped;
    Infra::CMutexGuard guard(m_lock);
    // The descriptor closes when the last holder (perhaps a running receive) lets go.
    dropped = m_broadcastSocket;
    m_broadcastSocket.reset();
}

void CUdpClient::setTimer(int seconds)
{
    m_timerLength = seconds;
    m_timerStart = Infra::monotonicMilliseconds() + 1;
}

bool CUdpClient::poll()
{
    IUdpClientNotify* const notify = m_notify;
    if (notify == nullptr) {
        return true;
    }
    const std::shared_ptr<std::atomic<bool>> alive = m_alive;
    notify->onPacket();
    if (!*alive || !m_polling) {
        return true;
    }
    notify->onBroadCast();
    if (!*alive || !m_polling) {
        return true;
    }
    const uint64_t start = m_timerStart;
    if (start != 0) {
        const uint64_t elapsedMs = Infra::monotonicMilliseconds() + 1 - start;
        if (elapsedMs / 1000 >= static_cast<uint64_t>(m_timerLength > 0 ? m_timerLength.load() : 0)) {
            // Disarmed first: onTimer may arm it again.
            uint64_t expected = start;
            if (m_timerStart.compare_exchange_strong(expected, 0)) {
                notify->onTimer();
            }
        }
    }
    return true;
}

} // namespace Korvel::Tou
