#include "korvel/tou/linkthrough/LinkThroughServer.h"

#include "korvel/tou/linkthrough/LinkThroughServerImpl.h"

namespace Korvel::Tou {

CLinkThroughServer::CLinkThroughServer(const char* serverAddress, uint16_t serverPort,
                                       const char* passwordKey, const char* deviceId,
                                       const LinkResultHandler& result,
                                       const Memory::TSharedPtr<CProxyServerConfig>& options)
    : m_impl(new CLinkThroughServerImpl(serverAddress, serverPort, passwordKey, deviceId, result, options))
{
}

CLinkThroughServer::~CLinkThroughServer()
{
    delete m_impl;
}

int CLinkThroughServer::getState()
{
    return m_impl->getState();
}

int CLinkThroughServer::getLinkCount()
{
    return m_impl->getLinkCount();
}

bool CLinkThroughServer::setProxyOption(unsigned int option, int value)
{
    return m_impl->setProxyOption(option, value);
}

int CLinkThroughServer::getProxyOption(unsigned int option)
{
    return m_impl->getProxyOption(option);
}

bool CLinkThroughServer::setDeviceInfo(const char* info)
{
    return m_impl->setDeviceInfo(info);
}

} // namespace Korvel::Tou
