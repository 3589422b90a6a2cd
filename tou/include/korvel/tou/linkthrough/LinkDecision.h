#pragma once

#include <string>

namespace Korvel::Tou {

// Outcome of one attempt, and of a whole link-through, as the link-through
// client keeps them.
enum LinkOutcome
{
    kLinkPending = 0,
    kLinkLinked = 1,
    kLinkAllFailed = 2,
};

// The option flags of a mapping that the decision reads.
struct LinkFlags
{
    bool relay = false;
    bool local = false;
    bool linkSwitch = false;
};

struct LinkDecision
{
    int result = kLinkPending; // LinkOutcome
    // A LinkType; the failure report and a pending decision read 1 (P2P).
    int linkType = 1;
};

// Which path a mapping takes from the three attempts' outcomes (each 0
// pending, 1 succeeded, 2 failed). A success is looked at before the
// all-failed rule, so a LAN success that comes in the step in which the last
// other attempt fails is taken, never reported as a failure.
LinkDecision decideLink(int direct, int local, int relay, const LinkFlags& flags, bool peerSupport);

// Whether the device's protocol version is new enough for the link switch and
// the LAN path: "major.minor.patch" with a major of at least 5.
bool isPeerVersionSupported(const std::string& version);

} // namespace Korvel::Tou
