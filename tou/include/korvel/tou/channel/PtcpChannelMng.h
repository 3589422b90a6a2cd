#pragma once

#include <cstdint>
#include <string>

#include "korvel/tou/channel/PtcpChannel.h"
#include "korvel/tou/channel/TouIdGenerator.h"

namespace Korvel::Tou {

// The process-wide registry of PTCP channels and their only builder: each
// channel is kept under a 32-bit id unique among the registered ones until
// its owner removes it. The registry outlives every thread that may use it.
class CPtcpChannelMng
{
public:
    using ChannelPtr = Korvel::Memory::TSharedPtr<CPtcpChannel>;

    static uint32_t createId();
    // A new registered channel, not yet connected.
    static ChannelPtr create(int threadCount, int sendBufferSize, int recvBufferSize,
                             const CPtcpChannel::ReadableHandler& handler,
                             const Korvel::NATTraver::ConnectionInfo& addresses,
                             const CPtcpChannel::SocketPtr& socket, const std::string& deviceId,
                             int linkType);
    // False when the id is not registered.
    static bool destroy(uint32_t id);
    // Removes every entry that holds channel.
    static void destroyChannel(const ChannelPtr& channel);
    static bool getPtcpChannel(uint32_t id, ChannelPtr& out);

    static int count();
    // The id scheme, for tests that inject draws.
    static CTouIdGenerator& idGenerator();
};

} // namespace Korvel::Tou
