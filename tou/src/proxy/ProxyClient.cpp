#include "korvel/tou/proxy/ProxyClient.h"

#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

CProxyClient::CProxyClient(const char* serverIp, unsigned short serverPort, const char* passwordKey,
                           const PortEventHandler& eventHandler, const char* clientName)
    : m_impl(new CProxyClientImpl(serverIp ? serverIp : "", serverPort, passwordKey ? passwordKey : "",
                                  eventHandler, clientName ? clientName : ""))
{
    KORVEL_NAT_LOG(NATTraver::logLevelTrace,
                   "version information: major[%u]minor[%u]revision[%u]type[%s]\r\n", kVersionMajor,
                   kVersionMinor, kVersionRevision, "Beta");
}

CProxyClient::~CProxyClient() = default;

bool CProxyClient::addPort(const char* deviceId, unsigned short remotePort, unsigned short* localPort,
                           int mediaType)
{
    return m_impl->addPort(deviceId, "127.0.0.1", remotePort, localPort, mediaType);
}

bool CProxyClient::addPort(const char* deviceId, const char* targetHost, unsigned short remotePort,
                           unsigned short* localPort, int mediaType)
{
    return m_impl->addPort(deviceId, targetHost, remotePort, localPort, mediaType);
}

bool CProxyClient::addPortSync(const char* deviceId, unsigned short remotePort, unsigned short* localPort,
                               unsigned int timeoutMs, int mediaType)
{
    return m_impl->addPortSync(deviceId, remotePort, localPort, timeoutMs, mediaType);
}

bool CProxyClient::deletePort(unsigned short localPort)
{
    return m_impl->deletePort(localPort);
}
void CProxyClient::queryAllStat(Memory::TSharedPtr<P2PStat>& out)
{
    m_impl->queryAllStat(out);
}
int CProxyClient::queryRate(unsigned short localPort, PtcpChannelRate* out)
{
    return m_impl->queryRate(localPort, out);
}

int CProxyClient::queryRemoteInfo(unsigned short localPort, PtcpRemoteInfo* out)
{
    return m_impl->queryRemoteInfo(localPort, out);
}

int CProxyClient::getState()
{
    return m_impl->getState();
}
int CProxyClient::getState(const char* deviceId)
{
    return m_impl->getState(deviceId);
}

bool CProxyClient::setRemoteInfo(const char* targetHost, unsigned short targetPort, unsigned short localPort)
{
    return m_impl->setRemoteInfo(targetHost, targetPort, localPort);
}

bool CProxyClient::setOption(int option, int value)
{
    return m_impl->setOption(option, value);
}
int CProxyClient::getOption(int option)
{
    return m_impl->getOption(option);
}

bool CProxyClient::getDeviceInfo(const char* deviceId, int length, char* buffer)
{
    return m_impl->getDeviceInfo(deviceId, length, buffer);
}

void CProxyClient::regP2PTraversalInfoHandler(const TraversalInfoHandler& handler)
{
    m_impl->regP2PTraversalInfoHandler(handler);
}

void CProxyClient::regP2PTraversalInfoHandler(PlainTraversalHandler handler)
{
    if (handler == nullptr) {
        m_impl->regP2PTraversalInfoHandler(TraversalInfoHandler());
        return;
    }
    m_thunks.emplace_back(new TraversalThunk{handler});
    m_impl->regP2PTraversalInfoHandler(TraversalInfoHandler(&TraversalThunk::call, m_thunks.back().get()));
}

int CProxyClient::setLogLevel(int level)
{
    return NATTraver::setLogLevel(level);
}

} // namespace Korvel::Tou
