#pragma once

#include <cstdint>
#include <string>

#include "korvel/infra/Function.h"
#include "korvel/infra/Mutex.h"
#include "korvel/memory/Packet.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IceAgentConfig.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/tou/channel/PtcpRemoteInfo.h"
#include "korvel/tou/ptcp/Ptcp.h"
#include "korvel/tou/ptcp/PtcpNotify.h"
#include "korvel/tou/ptcp/PtcpStatistics.h"

namespace Korvel::Tou {

// The traffic record of one stream; KB are 1024 bytes, rates kbit/s with
// 1024 bits to the kbit.
struct PtcpChannelRate
{
    uint64_t recvKBytes;
    uint64_t sendKBytes;
    double recvRate;
    double sendRate;
    double avgRecvRate;
    double avgSendRate;
    double ratio;
    uint64_t connectedSeconds;
};

struct PtcpLinkInfo
{
    std::string deviceId;
    char remoteAddress[128];
    uint16_t remotePort;
    char localAddress[128];
    uint16_t localPort;
    int linkType;
};

// One reliable, ordered, message-preserving stream to a device over the UDP
// socket a link attempt left behind. Built only by the registry
// (CPtcpChannelMng), which gives it its id.
class CPtcpChannel : public IPtcpNotify
{
public:
    enum State
    {
        stateInit = 0,
        stateConnStart = 1,
        stateConnFail = 2,
        stateConnSuccess = 3,
        stateDisconnect = 4, // final
    };

    static constexpr uint64_t kConnectLimitMs = 10000;
    static constexpr uint64_t kSilenceLimitMs = 30000;
    static constexpr int kAckDelayMs = 10;

    // (now, channel id): called on the "Phony Tcp Reactor" after each segment
    // the connected transport has processed.
    using ReadableHandler = Korvel::Infra::TFunction2<void, uint64_t, uint32_t>;
    using SocketPtr = Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket>;

    CPtcpChannel(int threadCount, int sendBufferSize, int recvBufferSize, const ReadableHandler& handler,
                 const Korvel::NATTraver::ConnectionInfo& addresses, const SocketPtr& socket,
                 const std::string& deviceId, int linkType);
    // Closes the transport, which waits until neither PhonyTcp thread is
    // inside it: never let the last reference go while holding a lock that a
    // readable handler takes.
    ~CPtcpChannel() override;

    CPtcpChannel(const CPtcpChannel&) = delete;
    CPtcpChannel& operator=(const CPtcpChannel&) = delete;

    bool connect();
    bool listen();
    void heartbeat(uint64_t now);
    void longTimeTaskDeal(uint64_t now);

    int getState();
    // Disconnect is final: no later state replaces it.
    void setState(int state);
    uint32_t getChannelId();
    void setChannelId(uint32_t id);
    int getLinkType() const { return m_linkType; }
    int getLocalPort() const { return m_addresses.local.port; }
    // The later of the last read and the last datagram of the peer the
    // connection took (acknowledgements too); the silence limit counts from it.
    uint64_t getLastRecvTime();

    // Straight to the transport: bytes (or the packet's size), -1 with the
    // transport's error (getError) set.
    int send(const Korvel::Memory::CPacket& packet);
    int writev(const Korvel::Memory::CPacket* packets, int count, int* sent);
    // Copies the head packet out and leaves it queued.
    int recv(Korvel::Memory::CPacket& out);
    void pop();
    int getSendSpace();
    int getError();

    void getRemoteInfo(PtcpRemoteInfo& info);
    void getLinkInfo(PtcpLinkInfo& info);
    void getStatistics(PtcpChannelRate& rate);
    void setReadableHandler(const ReadableHandler& handler);
    // Clears the handler only while it is still expected: in a swap of two
    // streams between two channels the other one may have installed its own.
    void clearReadableHandler(const ReadableHandler& expected);
    bool getQueueStat(PtcpQueueStat& stat);

    void onConnect(int failed) override;
    void onException(int error) override;
    void onClose() override;
    void onReadable() override;
    void onWritable() override {}

private:
    bool open(bool active);
    void setStateLocked(int state);

    Korvel::Infra::CMutex m_stateLock;
    int m_state;
    Korvel::Memory::TSharedPtr<CPtcp> m_transport;
    int m_sendBufferSize;
    int m_recvBufferSize;
    // The handler is swapped by the device side while the reactor may call
    // it: copied under its lock, called outside it.
    Korvel::Infra::CMutex m_handlerLock;
    ReadableHandler m_readableHandler;
    Korvel::Infra::CMutex m_recvTimeLock;
    uint64_t m_lastRecvTime;
    Korvel::Infra::CMutex m_connectTimeLock;
    uint64_t m_connectStartTime;
    Korvel::NATTraver::ConnectionInfo m_addresses;
    SocketPtr m_socket;
    std::string m_deviceId;
    Korvel::Infra::CMutex m_idLock;
    uint32_t m_channelId;
    int m_linkType;
};

} // namespace Korvel::Tou
