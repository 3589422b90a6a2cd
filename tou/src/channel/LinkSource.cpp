#include "korvel/tou/channel/LinkSource.h"

#include "korvel/infra/Mutex.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

namespace {

// Set from any thread while channels on other threads ask for links: both
// factories are read and written under the lock, and called after it is
// released, since making a link may take a while.
struct FactorySlot
{
    Infra::CMutex lock;
    LinkSourceFactory handedDown;
    LinkSourceFactory chosen;
};

FactorySlot& factorySlot()
{
    // Never destroyed: a worker may still ask for a link during exit.
    static FactorySlot& slot = *new FactorySlot;
    return slot;
}

} // namespace

void setDefaultLinkSourceFactory(const LinkSourceFactory& factory)
{
    FactorySlot& slot = factorySlot();
    Infra::CMutexGuard guard(slot.lock);
    slot.handedDown = factory;
}

void setLinkSourceFactory(const LinkSourceFactory& factory)
{
    FactorySlot& slot = factorySlot();
    Infra::CMutexGuard guard(slot.lock);
    slot.chosen = factory;
}

std::shared_ptr<ILinkSource> createLinkSource(const LinkRequest& request)
{
    LinkSourceFactory factory;
    {
        FactorySlot& slot = factorySlot();
        Infra::CMutexGuard guard(slot.lock);
        factory = slot.chosen ? slot.chosen : slot.handedDown;
    }
    if (!factory) {
        KORVEL_NAT_LOG(NATTraver::logLevelError, "no link source, link to %s fails\n",
                       request.deviceId.c_str());
        return nullptr;
    }
    return factory(request);
}

} // namespace Korvel::Tou
