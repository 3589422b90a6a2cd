#include "korvel/tou/proxy/ProxyClientConfig.h"

#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;

CProxyClientConfig::CProxyClientConfig()
    : upnp(true)
    , portGuess(true)
    , relay(true)
    , local(true)
    , linkSwitch(true)
    , ptcpThreadNum(4)
    , sessionRecvBuffer(0x80000)
    , sessionSendBuffer(0x80000)
    , ptcpRecvBuffer(0xFFFF)
    , ptcpSendBuffer(0x20000)
    , mtu(1280)
{
}

CProxyClientConfig::~CProxyClientConfig() = default;

int CProxyClientConfig::getConfig(int option)
{
    Korvel::Infra::CMutexGuard guard(lock);
    switch (option) {
    case optionPortGuess:
        return portGuess ? 1 : 0;
    case optionMtu:
        return mtu;
    case optionUpnp:
        return upnp ? 1 : 0;
    case optionRelay:
        return relay ? 1 : 0;
    case optionPtcpThreadNum:
        return ptcpThreadNum;
    case optionSessionRecvBuffer:
        return sessionRecvBuffer;
    case optionPtcpSendBuffer:
        return ptcpSendBuffer;
    case optionPtcpRecvBuffer:
        return ptcpRecvBuffer;
    case optionSessionSendBuffer:
        return sessionSendBuffer;
    case optionLocal:
        return local ? 1 : 0;
    case optionLinkSwitch:
        return linkSwitch ? 1 : 0;
    default:
        KORVEL_NAT_LOG(logLevelError, "Invalid option[%u].\r\n", static_cast<unsigned>(option));
        return -1;
    }
}

bool CProxyClientConfig::setCount(int& field, int value, int limit, const char* name)
{
    if (value <= 0 || value > limit) {
        KORVEL_NAT_LOG(logLevelWarn, "[%s] invalid value[%d]\r\n", name, value);
        return false;
    }
    field = value;
    KORVEL_NAT_LOG(logLevelTrace, "set config[%s] value[%d]\r\n", name, value);
    return true;
}

bool CProxyClientConfig::setConfig(int option, int value)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const char* flagName = nullptr;
    bool* flag = nullptr;
    switch (option) {
    case optionPortGuess:
        flag = &portGuess;
        flagName = "PortGuess";
        break;
    case optionMtu:
        // This one message has its own spacing and refusal text.
        if (value <= 0 || value > kMaxMtu) {
            KORVEL_NAT_LOG(logLevelWarn, "[MTU] invalid value[%d]\r\n", value);
            return false;
        }
        mtu = value;
        KORVEL_NAT_LOG(logLevelTrace, "set config [Mtu] value[%d]\r\n", value);
        return true;
    case optionUpnp:
        flag = &upnp;
        flagName = "Upnp";
        break;
    case optionRelay:
        flag = &relay;
        flagName = "Relay";
        break;
    case optionPtcpThreadNum:
        return setCount(ptcpThreadNum, value, kMaxPtcpThreadNum, "Ptcp Thread Num");
    case optionSessionRecvBuffer:
        return setCount(sessionRecvBuffer, value, kMaxBufferSize, "Session Recv Buffer");
    case optionPtcpSendBuffer:
        return setCount(ptcpSendBuffer, value, kMaxBufferSize, "PTCP Send Buffer");
    case optionPtcpRecvBuffer:
        return setCount(ptcpRecvBuffer, value, kMaxBufferSize, "PTCP Recv Buffer");
    case optionSessionSendBuffer:
        return setCount(sessionSendBuffer, value, kMaxBufferSize, "Session Send Buffer");
    case optionLocal:
        flag = &local;
        flagName = "Local";
        break;
    case optionLinkSwitch:
        flag = &linkSwitch;
        flagName = "Link Switch";
        break;
    default:
        KORVEL_NAT_LOG(logLevelWarn, "Invalid option[%u].\r\n", static_cast<unsigned>(option));
        return false;
    }
    *flag = value != 0;
    KORVEL_NAT_LOG(logLevelTrace, "set config[%s] value[%d]\r\n", flagName, value);
    return true;
}

} // namespace Korvel::Tou
