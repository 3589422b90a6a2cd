#pragma once

// A single PhonyTcp connection driven by hand: the test crafts the peer's
// datagrams, captures every datagram the connection sends and moves its clock.

#include <cstring>
#include <vector>

#include "korvel/tou/ptcp/PhonyTcp.h"

namespace Korvel::Tou::Testing {

using Bytes = std::vector<uint8_t>;

struct SentDatagram
{
    uint64_t time;
    PhonyTcpSegmentHeader header;
    Bytes gapBlock;
    Bytes payload;
};

class CapturingNotify : public IPhonyTcpNotify
{
public:
    void OnTcpConnected(CPhonyTcp*) override { ++connected; }
    void OnTcpDataReady(CPhonyTcp*) override { ++dataReady; }
    void OnTcpSendReady(CPhonyTcp*) override { ++sendReady; }
    void OnTcpClosed(CPhonyTcp*, int error) override
    {
        ++closed;
        closeError = error;
    }
    int TcpWritePacket(CPhonyTcp*, const ScatterEntry* list, int count) override
    {
        Bytes datagram;
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = static_cast<const uint8_t*>(list[i].data);
            datagram.insert(datagram.end(), p, p + list[i].length);
        }
        SentDatagram sent;
        sent.time = *clock;
        sent.header.decode(datagram.data(), datagram.size());
        size_t payloadAt = kPtcpHeaderSize;
        if (sent.header.optionFlag) {
            size_t blockLength = size_t(datagram[kPtcpHeaderSize]) + 1;
            sent.gapBlock.assign(datagram.begin() + kPtcpHeaderSize,
                                 datagram.begin() + long(kPtcpHeaderSize + blockLength));
            payloadAt += blockLength;
        }
        sent.payload.assign(datagram.begin() + long(payloadAt), datagram.end());
        datagrams.push_back(sent);
        return 0;
    }

    const uint64_t* clock = nullptr;
    std::vector<SentDatagram> datagrams;
    int connected = 0;
    int dataReady = 0;
    int sendReady = 0;
    int closed = 0;
    int closeError = 0;
};

class PtcpPeer
{
public:
    explicit PtcpPeer(uint64_t start = 50000) : now(start)
    {
        notify.clock = &now;
        tcp.setClock(&PtcpPeer::clockOf, this);
    }

    static uint64_t clockOf(void* self) { return static_cast<PtcpPeer*>(self)->now; }

    // Hands the peer's datagram (see datagram) to the connection.
    bool deliver(uint32_t seq, uint32_t ack, const Bytes& payload = {}, uint8_t flags = 0,
                 uint16_t window = 0xFFFF, uint32_t echo = 0, const Bytes& gapBlock = {})
    {
        Bytes bytes = datagram(seq, ack, payload, flags, window, echo, gapBlock);
        return tcp.notifyPacket(bytes.data(), uint32_t(bytes.size()));
    }

    // The peer's datagram: header fields and payload, optionally a gap block.
    Bytes datagram(uint32_t seq, uint32_t ack, const Bytes& payload = {}, uint8_t flags = 0,
                   uint16_t window = 0xFFFF, uint32_t echo = 0, const Bytes& gapBlock = {}) const
    {
        PhonyTcpSegmentHeader header;
        header.seq = seq;
        header.ack = ack;
        header.controlFlags = flags;
        header.window = window;
        header.timestamp = uint32_t(now);
        header.echo = echo;
        header.optionFlag = gapBlock.empty() ? 0 : 1;
        Bytes datagram(kPtcpHeaderSize);
        header.encode(datagram.data());
        datagram.insert(datagram.end(), gapBlock.begin(), gapBlock.end());
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        return datagram;
    }

    // Advances the clock in 10 ms timer passes.
    void advance(uint64_t ms)
    {
        uint64_t end = now + ms;
        while (now < end) {
            now += 10;
            int timeout = 0;
            if (tcp.clock_check(&timeout)) {
                tcp.notifyClock();
            }
        }
    }

    // Passive open: the peer's connect message, then its acknowledgement of ours.
    void establishPassive(uint32_t isn = 0)
    {
        tcp.setInitialSequence(isn);
        deliver(isn, isn, {0, 3, 1, 0}, kPtcpFlagControl);
        deliver(isn + 4, isn + 4);
        datagrams().clear();
    }

    // Active open: our connect, then the peer's connect that acknowledges it.
    void establishActive(uint32_t isn = 0)
    {
        tcp.setInitialSequence(isn);
        tcp.connect();
        deliver(isn, isn + 4, {0, 3, 1, 0}, kPtcpFlagControl);
        datagrams().clear();
    }

    int sendPacket(uint32_t size, uint8_t fill = 0x5A)
    {
        Memory::CPacket packet(int(size), 0);
        Bytes bytes(size, fill);
        std::memcpy(packet.getBuffer(), bytes.data(), size);
        return tcp.send(packet);
    }

    std::vector<SentDatagram>& datagrams() { return notify.datagrams; }

    uint64_t now;
    CapturingNotify notify;
    CPhonyTcp tcp{&notify};
};

} // namespace Korvel::Tou::Testing
