#include "korvel/tou/linkthrough/LinkThroughLimits.h"

#include <mutex>

namespace Korvel::Tou {

namespace {

std::mutex& limitsLock()
{
    static std::mutex lock;
    return lock;
}

LinkThroughLimits& limits()
{
    static LinkThroughLimits value;
    return value;
}

} // namespace

LinkThroughLimits getLinkThroughLimits()
{
    std::lock_guard<std::mutex> guard(limitsLock());
    return limits();
}

void setLinkThroughLimits(const LinkThroughLimits& value)
{
    std::lock_guard<std::mutex> guard(limitsLock());
    limits() = value;
}

} // namespace Korvel::Tou
