#include "korvel/tou/linkthrough/LinkDecision.h"

#include <cstdlib>

#include "korvel/nattraver/Log.h"
#include "korvel/tou/channel/LinkThroughInfo.h"

namespace Korvel::Tou {

namespace {

constexpr int kFirstSupportedMajor = 5;

} // namespace

LinkDecision decideLink(int direct, int local, int relay, const LinkFlags& flags, bool peerSupport)
{
    LinkDecision d;
    if (direct == kLinkSucceeded) {
        d.result = kLinkLinked;
        d.linkType = kLinkP2P;
    } else if (flags.local && local == kLinkSucceeded) {
        d.result = kLinkLinked;
        d.linkType = kLinkLocal;
    } else if (flags.relay && relay == kLinkSucceeded &&
               ((peerSupport && flags.linkSwitch) || direct == kLinkFailed)) {
        d.result = kLinkLinked;
        d.linkType = kLinkRelay;
    } else if (direct == kLinkFailed && (!flags.local || !peerSupport || local == kLinkFailed) &&
               (!flags.relay || relay == kLinkFailed)) {
        d.result = kLinkAllFailed;
        d.linkType = kLinkP2P;
    }
    return d;
}

bool isPeerVersionSupported(const std::string& version)
{
    if (version.empty()) {
        KORVEL_NAT_LOG(4, "peer version is old version.\r\n");
        return false;
    }
    KORVEL_NAT_LOG(4, "peer p2p version:%s.\r\n", version.c_str());
    const size_t first = version.find('.');
    if (first == std::string::npos || version.find('.', first + 1) == std::string::npos) {
        return false;
    }
    const std::string major = version.substr(0, first);
    if (major.empty()) {
        return false;
    }
    return std::atoi(major.c_str()) >= kFirstSupportedMajor;
}

} // namespace Korvel::Tou
