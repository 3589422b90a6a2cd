#include "korvel/tou/proxy/LinkThroughSource.h"

#include "korvel/tou/channel/ProxyClientConfig.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"

namespace Korvel::Tou {

CLinkThroughSource::CLinkThroughSource(const LinkRequest& request) : m_p2p(request.p2p)
{
    if (request.directOnly) {
        // The switch's own holder, shared with its attempt for as long as
        // the attempt lives.
        m_p2p.reset(new CProxyP2PClient(CProxyP2PClient::roleClient));
        m_p2p->startClient(request.server);
        CProxyClientConfig* options = request.options;
        m_client.reset(new CLinkThroughClient(
            m_p2p, request.server, false, options->getConfig(CProxyClientConfig::optionPortGuess) != 0, false,
            options->getConfig(CProxyClientConfig::optionLinkSwitch) != 0, request.deviceId.c_str(),
            request.localPort, request.mediaType));
    } else {
        m_client.reset(new CLinkThroughClient(m_p2p, request.server, request.options,
                                              request.deviceId.c_str(), request.localPort,
                                              request.mediaType));
    }
}

CLinkThroughSource::~CLinkThroughSource()
{
    // The attempt leaves the link-through thread before its holder goes.
    m_client.reset();
    m_p2p.reset();
}

std::shared_ptr<ILinkSource> CLinkThroughSource::create(const LinkRequest& request)
{
    return std::make_shared<CLinkThroughSource>(request);
}

int CLinkThroughSource::getLinkResult(LinkThroughInfo& out, int& linkType)
{
    return m_client->getLinkResult(out, linkType);
}

} // namespace Korvel::Tou
