#include "korvel/tou/channel/PtcpChannelMng.h"

#include <map>
#include <vector>

#include "korvel/infra/ReadWriteMutex.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelWarn;

namespace {

struct Registry
{
    Korvel::Infra::CReadWriteMutex lock;
    std::map<uint32_t, CPtcpChannelMng::ChannelPtr> channels;
};

// Never destroyed: the PhonyTcp threads and late owners may still reach it
// while the process ends.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

} // namespace

CTouIdGenerator& CPtcpChannelMng::idGenerator()
{
    static CTouIdGenerator* const generator = new CTouIdGenerator("CPtcpChannelMng::createId:[%u]\n");
    return *generator;
}

uint32_t CPtcpChannelMng::createId()
{
    return idGenerator().next();
}

CPtcpChannelMng::ChannelPtr CPtcpChannelMng::create(int threadCount, int sendBufferSize, int recvBufferSize,
                                                    const CPtcpChannel::ReadableHandler& handler,
                                                    const Korvel::NATTraver::ConnectionInfo& addresses,
                                                    const CPtcpChannel::SocketPtr& socket,
                                                    const std::string& deviceId, int linkType)
{
    ChannelPtr channel(new CPtcpChannel(threadCount, sendBufferSize, recvBufferSize, handler, addresses,
                                        socket, deviceId, linkType));
    Registry& r = registry();
    // The free-id test and the entry under one hold: two creators can never
    // register the same id.
    Korvel::Infra::CWriteGuard guard(r.lock);
    uint32_t id = createId();
    while (r.channels.count(id) != 0) {
        KORVEL_NAT_LOG(logLevelWarn, "repeat key[%d], recreate channel id\n", int(id));
        id = createId();
    }
    channel->setChannelId(id);
    r.channels[id] = channel;
    return channel;
}

bool CPtcpChannelMng::destroy(uint32_t id)
{
    ChannelPtr released;
    {
        Registry& r = registry();
        Korvel::Infra::CWriteGuard guard(r.lock);
        auto it = r.channels.find(id);
        if (it == r.channels.end()) {
            KORVEL_NAT_LOG(logLevelWarn, "not found the channel id[%u]\n", id);
            return false;
        }
        released = it->second;
        r.channels.erase(it);
    }
    // Dropped after the lock: a last reference closes the transport, which
    // waits for the PhonyTcp reactor, whose handlers may need the registry.
    return true;
}

void CPtcpChannelMng::destroyChannel(const ChannelPtr& channel)
{
    std::vector<ChannelPtr> released;
    {
        Registry& r = registry();
        Korvel::Infra::CWriteGuard guard(r.lock);
        for (auto it = r.channels.begin(); it != r.channels.end();) {
            if (it->second.get() == channel.get()) {
                released.push_back(it->second);
                it = r.channels.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool CPtcpChannelMng::getPtcpChannel(uint32_t id, ChannelPtr& out)
{
    Registry& r = registry();
    Korvel::Infra::CReadGuard guard(r.lock);
    auto it = r.channels.find(id);
    if (it == r.channels.end()) {
        KORVEL_NAT_LOG(logLevelError, "Not found ptcp channel with id[%u]\r\n", id);
        return false;
    }
    out = it->second;
    return true;
}

int CPtcpChannelMng::count()
{
    Registry& r = registry();
    Korvel::Infra::CReadGuard guard(r.lock);
    return int(r.channels.size());
}

} // namespace Korvel::Tou
