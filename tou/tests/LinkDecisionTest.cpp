#include <gtest/gtest.h>

#include "korvel/tou/linkthrough/LinkDecision.h"
#include "korvel/tou/channel/LinkThroughInfo.h"

namespace Korvel::Tou {
namespace {

TEST(LinkDecision, TableOfOutcomes)
{
    struct Row
    {
        const char* name;
        int direct, local, relay;
        bool relayOn, localOn, linkSwitch, peerSupport;
        int result, type;
    };
    const Row rows[] = {
        {"direct alone succeeds", 1, 0, 0, false, false, false, true, 1, kLinkP2P},
        {"direct alone fails", 2, 0, 0, false, false, false, true, 2, kLinkP2P},
        {"all pending", 0, 0, 0, true, true, true, true, 0, kLinkP2P},
        {"direct failed, LAN pending, relay up", 2, 0, 1, true, true, false, true, 1, kLinkRelay},
        {"relay up early with link switch", 0, 0, 1, true, true, true, true, 1, kLinkRelay},
        {"relay up early without link switch waits", 0, 0, 1, true, true, false, true, 0, kLinkP2P},
        {"relay up early, old peer waits", 0, 0, 1, true, true, true, false, 0, kLinkP2P},
        {"direct and relay in one step", 1, 0, 1, true, true, true, true, 1, kLinkP2P},
        {"direct and LAN in one step", 1, 1, 0, true, true, true, true, 1, kLinkP2P},
        {"all three in one step", 1, 1, 1, true, true, true, true, 1, kLinkP2P},
        {"LAN in the step of the direct failure", 2, 1, 0, true, true, true, true, 1, kLinkLocal},
        {"LAN in the step of the last failure", 2, 1, 2, true, true, true, true, 1, kLinkLocal},
        {"relay in the step of the last failure, no link switch", 2, 2, 1, true, true, false, true, 1,
         kLinkRelay},
        {"a LAN success with LAN off is not taken", 2, 1, 2, true, false, true, true, 2, kLinkP2P},
        {"a relay success with relay off is not taken", 2, 0, 1, false, false, true, true, 2, kLinkP2P},
        {"LAN beats relay", 0, 1, 1, true, true, true, true, 1, kLinkLocal},
        {"direct failed, LAN and relay pending", 2, 0, 0, true, true, true, true, 0, kLinkP2P},
        {"old peer: pending LAN no longer holds the failure", 2, 0, 2, true, true, true, false, 2, kLinkP2P},
        {"old peer: a LAN success in the last step is taken", 2, 1, 2, true, true, true, false, 1,
         kLinkLocal},
        {"everything failed", 2, 2, 2, true, true, true, true, 2, kLinkP2P},
        {"relay off is not waited for", 2, 2, 0, false, true, true, true, 2, kLinkP2P},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LinkFlags flags;
        flags.relay = r.relayOn;
        flags.local = r.localOn;
        flags.linkSwitch = r.linkSwitch;
        const LinkDecision d = decideLink(r.direct, r.local, r.relay, flags, r.peerSupport);
        EXPECT_EQ(r.result, d.result);
        if (r.result != kLinkPending) {
            EXPECT_EQ(r.type, d.linkType);
        }
    }
}

TEST(LinkDecision, PeerVersionRule)
{
    const struct
    {
        const char* version;
        bool supported;
    } rows[] = {{"5.0.0", true}, {"12.1.7", true}, {"05.1.1", true}, {"4.9.9", false}, {"5.0", false},
                {".5.0", false}, {"", false},      {"x.1.1", false}, {"5..", true},    {"6", false}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.supported, isPeerVersionSupported(r.version)) << '"' << r.version << '"';
    }
}

} // namespace
} // namespace Korvel::Tou
