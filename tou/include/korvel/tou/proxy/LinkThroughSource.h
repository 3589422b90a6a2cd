#pragma once

#include <memory>

#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LinkSource.h"
#include "korvel/tou/linkthrough/LinkThroughClient.h"

namespace Korvel::Tou {

class CProxyP2PClient;

// The program's links: each from a link-through client of its own. The
// proxy client hands create down to the channel floor as its default link
// source when it starts.
class CLinkThroughSource : public ILinkSource
{
public:
    explicit CLinkThroughSource(const LinkRequest& request);
    ~CLinkThroughSource() override;
    static std::shared_ptr<ILinkSource> create(const LinkRequest& request);
    int getLinkResult(LinkThroughInfo& out, int& linkType) override;

private:
    Memory::TSharedPtr<CProxyP2PClient> m_p2p;
    std::unique_ptr<CLinkThroughClient> m_client;
};

} // namespace Korvel::Tou
