#include "LinkComponents.h"

#include <algorithm>
#include <cstring>

#include "korvel/nattraver/Address.h"

namespace Korvel::Tou {

namespace {

constexpr int kLinkSocketBufferSize = 0x100000;
constexpr int kFirstResendMs = 100;

} // namespace

void setLinkCandidate(NATTraver::IceCandidate& candidate, const char* host, int port, size_t hostSize)
{
    const size_t n = host != nullptr ? strnlen(host, std::min(hostSize, sizeof(candidate.host) - 1)) : 0;
    if (n > 0) {
        std::memcpy(candidate.host, host, n);
    }
    candidate.host[n] = '\0';
    candidate.port = port;
    candidate.portLow = port;
    candidate.portHigh = port;
}

int nextResendInterval(int intervalMs)
{
    return intervalMs == 0 ? kFirstResendMs : intervalMs * 2;
}

int answerWaitStep(uint64_t nowMs, uint64_t nextSendTime, uint64_t deadline, int resendState, int failState,
                   int level, const char* timeoutLine)
{
    if (nowMs >= deadline) {
        KORVEL_NAT_LOG(level, "%s", timeoutLine);
        return failState;
    }
    return nowMs > nextSendTime ? resendState : -1;
}

void linkSocketAddress(NATTraver::Socket& socket, std::string& ip, uint16_t& port)
{
    NATTraver::Address own;
    if (socket.getFd() >= 0 && socket.getSockName(own) == 0) {
        ip = own.getIp();
        port = own.getPort();
    } else {
        ip = "0.0.0.0";
        port = 0;
    }
}

void widenLinkSocketBuffers(NATTraver::Socket& socket)
{
    socket.setOption(NATTraver::Socket::optionReceiveBuffer, kLinkSocketBufferSize);
    socket.setOption(NATTraver::Socket::optionSendBuffer, kLinkSocketBufferSize);
}

LinkThroughInfo makeLinkRecord(const std::string& deviceId,
                               const Memory::TSharedPtr<NATTraver::Socket>& socket,
                               const NATTraver::ConnectionInfo& connection, int mediaType, uint16_t localPort,
                               const std::string& peerVersion)
{
    LinkThroughInfo info;
    info.deviceId = deviceId;
    info.socket = socket;
    info.connection = connection;
    info.mediaType = mediaType;
    info.localPort = localPort;
    info.peerVersion = peerVersion;
    return info;
}

bool acceptIceReport(int ok, const NATTraver::ConnectionInfo* info, NATTraver::Socket& socket,
                     const char* failLine, const char* successLine)
{
    if (ok == 0 || info == nullptr) {
        KORVEL_NAT_LOG(2, "%s", failLine);
        return false;
    }
    KORVEL_NAT_LOG(4, "%s", successLine);
    widenLinkSocketBuffers(socket);
    return true;
}

} // namespace Korvel::Tou
