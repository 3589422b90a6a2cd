#include "korvel/tou/linkthrough/LinkThroughClient.h"

#include "korvel/tou/linkthrough/LinkDecision.h"
#include "korvel/tou/linkthrough/LinkThroughClientImpl.h"
#include "korvel/tou/linkthrough/LinkThroughSingleThread.h"

namespace Korvel::Tou {

CLinkThroughClient::CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& p2p,
                                       const P2PConfig& server, CProxyClientConfig* options,
                                       const char* deviceId, uint16_t localPort, int mediaType)
    : m_impl(new CLinkThroughClientImpl(p2p, server, options, deviceId, localPort, mediaType))
{
    CLinkThroughSingleThread::instance()->addClient(m_impl);
}

CLinkThroughClient::CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& p2p,
                                       const P2PConfig& server, bool relay, bool portGuess, bool local,
                                       bool linkSwitch, const char* deviceId, uint16_t localPort,
                                       int mediaType)
    : m_impl(new CLinkThroughClientImpl(p2p, server, relay, portGuess, local, linkSwitch, deviceId, localPort,
                                        mediaType))
{
    CLinkThroughSingleThread::instance()->addClient(m_impl);
}

CLinkThroughClient::~CLinkThroughClient()
{
    if (m_impl) {
        CLinkThroughSingleThread::instance()->removeClient(m_impl);
        m_impl.reset();
    }
}

int CLinkThroughClient::getLinkResult(LinkThroughInfo& out, int& linkType)
{
    if (!m_impl) {
        return kLinkAllFailed;
    }
    return m_impl->getResult(out, linkType);
}

} // namespace Korvel::Tou
