#include "p2psdk/QueryExchange.h"

#include <korvel/infra/Time.h>
#include <korvel/nattraver/Log.h>

namespace Korvel::Tou {

namespace {

constexpr int kFirstWaitMs = 200;
constexpr int kWaitStepMs = 100;

} // namespace

CQueryExchange::CQueryExchange(Memory::TSharedPtr<NATTraver::Socket> socket, const char* host, int port)
    : m_socket(socket), m_server(host != nullptr ? host : "0.0.0.0", static_cast<uint16_t>(port)),
      m_usable(false), m_anySender(false)
{
    if (port < 1 || port > 65535) {
        KORVEL_NAT_LOG(NATTraver::logLevelError, "invalid server port %d\n", port);
        return;
    }
    if (!m_socket) {
        m_socket = Memory::TSharedPtr<NATTraver::Socket>(new NATTraver::Socket(true));
        m_socket->setConnected(true);
    }
    m_usable = m_server.isValid();
}

CQueryExchange::Accept CQueryExchange::anyAnswer()
{
    return [](const char*, int) { return true; };
}

bool CQueryExchange::enableBroadcast()
{
    if (!m_usable) {
        return false;
    }
    if (m_socket->getFd() < 0 && m_socket->createSocket(m_server) != 0) {
        return false;
    }
    return m_socket->setOption(NATTraver::Socket::optionBroadcast, 1) == 0;
}

int CQueryExchange::send(const char* data, int length)
{
    if (!m_usable) {
        return -1;
    }
    return m_socket->sendTo(data, length, m_server);
}

int CQueryExchange::wait(char* answer, int size, int waitMs, const Accept& accept)
{
    if (!m_usable || answer == nullptr || size < 2) {
        return -1;
    }
    const uint64_t end = Infra::monotonicMilliseconds() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    int result = -1;
    for (;;) {
        const uint64_t now = Infra::monotonicMilliseconds();
        if (now >= end) {
            return result;
        }
        NATTraver::Address from;
        const int got = m_socket->recvFrom(answer, size - 1, from, static_cast<uint32_t>(end - now));
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            result = 0;
            continue;
        }
        answer[got] = '\0';
        // A late answer to an earlier query on the same socket, or a datagram
        // from anyone else, is not this query's answer.
        if ((m_anySender || from == m_server) && accept(answer, got)) {
            return got;
        }
    }
}

int CQueryExchange::once(const char* data, int length, char* answer, int size, int waitMs,
                         const Accept& accept)
{
    if (send(data, length) <= 0) {
        return -1;
    }
    const int got = wait(answer, size, waitMs, accept);
    return got > 0 ? got : -1;
}

int CQueryExchange::query(const char* data, int length, char* answer, int size, int timeoutMs,
                          const Accept& accept)
{
    if (timeoutMs <= 0) {
        return -1;
    }
    int result = -1;
    int waitMs = kFirstWaitMs;
    int total = 0;
    do {
        if (send(data, length) <= 0) {
            break;
        }
        result = wait(answer, size, waitMs, accept);
        if (result > 0) {
            return result;
        }
        waitMs += kWaitStepMs;
        total += waitMs;
    } while (total < timeoutMs);
    return result;
}

} // namespace Korvel::Tou
