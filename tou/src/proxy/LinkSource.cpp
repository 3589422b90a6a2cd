#include "korvel/tou/channel/LinkSource.h"

#include "korvel/infra/Mutex.h"
#include "korvel/tou/linkthrough/LinkThroughClient.h"
#include "korvel/tou/channel/ProxyClientConfig.h"
#include "korvel/tou/p2psdk/ProxyP2PClient.h"

namespace Korvel::Tou {

namespace {

class CLinkThroughSource : public ILinkSource
{
public:
    explicit CLinkThroughSource(const LinkRequest& request) : m_p2p(request.p2p)
    {
        if (request.directOnly) {
            // The switch's own holder, shared with its attempt for as long as
            // the attempt lives.
            m_p2p.reset(new CProxyP2PClient(CProxyP2PClient::roleClient));
            m_p2p->startClient(request.server);
            CProxyClientConfig* options = request.options;
            m_client.reset(new CLinkThroughClient(
                m_p2p, request.server, false, options->getConfig(CProxyClientConfig::optionPortGuess) != 0,
                false, options->getConfig(CProxyClientConfig::optionLinkSwitch) != 0,
                request.deviceId.c_str(), request.localPort, request.mediaType));
        } else {
            m_client.reset(new CLinkThroughClient(m_p2p, request.server, request.options,
                                                  request.deviceId.c_str(), request.localPort,
                                                  request.mediaType));
        }
    }
    ~CLinkThroughSource() override
    {
        // The attempt leaves the link-through thread before its holder goes.
        m_client.reset();
        m_p2p.reset();
    }
    int getLinkResult(LinkThroughInfo& out, int& linkType) override
    {
        return m_client->getLinkResult(out, linkType);
    }

private:
    Memory::TSharedPtr<CProxyP2PClient> m_p2p;
    std::unique_ptr<CLinkThroughClient> m_client;
};

struct FactorySlot
{
    Infra::CMutex lock;
    LinkSourceFactory factory;
};

FactorySlot& factorySlot()
{
    static FactorySlot& slot = *new FactorySlot;
    return slot;
}

} // namespace

void setLinkSourceFactory(const LinkSourceFactory& factory)
{
    FactorySlot& slot = factorySlot();
    Infra::CMutexGuard guard(slot.lock);
    slot.factory = factory;
}

std::shared_ptr<ILinkSource> createLinkSource(const LinkRequest& request)
{
    LinkSourceFactory factory;
    {
        FactorySlot& slot = factorySlot();
        Infra::CMutexGuard guard(slot.lock);
        factory = slot.factory;
    }
    if (factory) {
        return factory(request);
    }
    return std::make_shared<CLinkThroughSource>(request);
}

} // namespace Korvel::Tou
