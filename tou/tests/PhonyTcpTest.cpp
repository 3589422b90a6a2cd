#include <gtest/gtest.h>

#include <random>

#include "PtcpPeer.h"
#include "korvel/tou/ptcp/PtcpStatistics.h"

namespace Korvel::Tou {
namespace {

using Testing::Bytes;
using Testing::PtcpPeer;
using Testing::SentDatagram;

Bytes encodeDatagram(const SentDatagram& d)
{
    Bytes out(kPtcpHeaderSize);
    d.header.encode(out.data());
    out.insert(out.end(), d.gapBlock.begin(), d.gapBlock.end());
    out.insert(out.end(), d.payload.begin(), d.payload.end());
    return out;
}

Bytes payloadOf(uint32_t size, uint8_t fill = 0x33)
{
    return Bytes(size, fill);
}

TEST(PhonyTcpHandshake, ConnectMessageGoldenBytes)
{
    PtcpPeer peer;
    ASSERT_EQ(0, peer.tcp.connect());
    ASSERT_EQ(1u, peer.datagrams().size());
    const Bytes golden = {0x50, 0x54, 0x43, 0x50, 0,    0,    0, 0, 0, 0, 0, 0, 0, 2,
                          0xFF, 0xFF, 0x00, 0x00, 0xC3, 0x50, 0, 0, 0, 0, 0, 3, 1, 0};
    EXPECT_EQ(golden, encodeDatagram(peer.datagrams()[0]));

    PtcpPeer scaled;
    ASSERT_EQ(0, scaled.tcp.setOption(2, 0x20000));
    scaled.tcp.connect();
    const SentDatagram& d = scaled.datagrams()[0];
    EXPECT_EQ(0x8000, d.header.window);
    EXPECT_EQ((Bytes{0, 3, 1, 2}), d.payload);
}

TEST(PhonyTcpHandshake, UnansweredConnectIsResentAfter3000MsThenEvery100Ms)
{
    // A clock that reads 0 is a time like any other: the timer must still run.
    for (uint64_t start : {uint64_t(50000), uint64_t(0)}) {
        SCOPED_TRACE(start);
        PtcpPeer peer(start);
        peer.tcp.connect();
        peer.advance(3300);
        std::vector<uint64_t> times;
        for (const SentDatagram& d : peer.datagrams()) {
            EXPECT_EQ(kPtcpFlagControl, d.header.controlFlags);
            times.push_back(d.time - start);
        }
        EXPECT_EQ((std::vector<uint64_t>{0, 3000, 3100, 3200, 3300}), times);
    }
}

TEST(PhonyTcpHandshake, PassiveAndActiveOpensReachEstablished)
{
    PtcpPeer passive;
    ASSERT_TRUE(passive.deliver(0, 0, {0, 3, 1, 0}, kPtcpFlagControl));
    EXPECT_EQ(TCP_SYN_RECEIVED, passive.tcp.state());
    ASSERT_EQ(1u, passive.datagrams().size());
    EXPECT_EQ(4u, passive.datagrams()[0].header.ack);
    EXPECT_EQ((Bytes{0, 3, 1, 0}), passive.datagrams()[0].payload);
    ASSERT_TRUE(passive.deliver(4, 4));
    EXPECT_EQ(TCP_ESTABLISHED, passive.tcp.state());
    EXPECT_EQ(1, passive.notify.connected);

    PtcpPeer active;
    active.tcp.connect();
    EXPECT_EQ(-1, active.tcp.connect());
    EXPECT_EQ(kPtcpInvalidState, active.tcp.getError());
    ASSERT_TRUE(active.deliver(0, 4, {0, 3, 1, 0}, kPtcpFlagControl));
    EXPECT_EQ(TCP_ESTABLISHED, active.tcp.state());
    EXPECT_EQ(1, active.notify.connected);
    EXPECT_EQ(0u, active.tcp.bytesInFlight());
    // Its acknowledgement of the peer's connect waits for the ack delay.
    size_t before = active.datagrams().size();
    active.advance(80);
    ASSERT_EQ(before + 1, active.datagrams().size());
    EXPECT_EQ(4u, active.datagrams().back().header.ack);
}

TEST(PhonyTcpHandshake, SegmentsBeforeTheHandshakeAreNotTakenAsData)
{
    PtcpPeer listening;
    EXPECT_TRUE(listening.deliver(0, 0, payloadOf(100)));
    EXPECT_EQ(TCP_LISTEN, listening.tcp.state());
    EXPECT_TRUE(listening.datagrams().empty());
    listening.establishPassive();
    Memory::CPacket out;
    EXPECT_EQ(-1, listening.tcp.recv(out, true));
    EXPECT_EQ(kPtcpWouldBlock, listening.tcp.getError());

    PtcpPeer connecting;
    connecting.tcp.connect();
    EXPECT_TRUE(connecting.deliver(0, 4, payloadOf(100)));
    EXPECT_EQ(TCP_SYN_SENT, connecting.tcp.state());
    EXPECT_EQ(4u, connecting.tcp.bytesInFlight());
}

TEST(PhonyTcpHandshake, ConnectOptionsFromThePeer)
{
    struct Case
    {
        const char* name;
        Bytes message;
        uint8_t expectedSendScale;
        int expectedReceiveBuffer;
    };
    // Our own side asks for a 0x20000 receive buffer (scale 2) in every case.
    const Case cases[] = {
        {"scale 1", {0, 3, 1, 1}, 1, 0x20000},
        {"scale bounded to 14", {0, 3, 1, 40}, 14, 0x20000},
        {"no window scale: fall back to 0xFFFF", {0, 1}, 0, 0xFFFF},
        {"bad scale length counts as present", {0, 3, 2, 5, 6}, 0, 0x20000},
        {"over-long option ends parsing without fallback", {0, 3, 9, 1}, 0, 0x20000},
        {"maximum segment size is ignored", {0, 2, 2, 5, 0xB4, 3, 1, 2}, 2, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtcpPeer peer;
        ASSERT_EQ(0, peer.tcp.setOption(2, 0x20000));
        ASSERT_TRUE(peer.deliver(0, 0, c.message, kPtcpFlagControl));
        EXPECT_EQ(TCP_SYN_RECEIVED, peer.tcp.state());
        EXPECT_EQ(c.expectedSendScale, peer.tcp.sendWindowScale());
        int size = 0;
        peer.tcp.getOption(2, &size);
        EXPECT_EQ(c.expectedReceiveBuffer, size);
    }
}

TEST(PhonyTcpIntake, MalformedControlSegmentsAreRefusedWithoutStateChange)
{
    PtcpPeer peer;
    peer.establishPassive();
    EXPECT_FALSE(peer.deliver(4, 4, {0}, kPtcpFlagControl));
    EXPECT_FALSE(peer.deliver(4, 4, {7, 0}, kPtcpFlagControl));
    EXPECT_EQ(TCP_ESTABLISHED, peer.tcp.state());
    EXPECT_EQ(0, peer.notify.closed);
    // Short datagrams and a wrong magic are dropped and change nothing.
    Bytes shortDatagram(23, 0);
    EXPECT_TRUE(peer.tcp.notifyPacket(shortDatagram.data(), uint32_t(shortDatagram.size())));
    Bytes wrongMagic = {0x50, 0x54, 0x43, 0x51};
    wrongMagic.resize(24);
    EXPECT_TRUE(peer.tcp.notifyPacket(wrongMagic.data(), uint32_t(wrongMagic.size())));
    Bytes huge(65536, 0);
    EXPECT_FALSE(peer.tcp.notifyPacket(huge.data(), uint32_t(huge.size())));
    EXPECT_TRUE(peer.datagrams().empty());
}

TEST(PhonyTcpIntake, DatagramsReadTogetherAreTakenInOrderUpToARefusedOne)
{
    PtcpPeer peer;
    peer.establishPassive();
    const int readyBefore = peer.notify.dataReady;
    const std::vector<Bytes> batch = {
        peer.datagram(4, 4, payloadOf(100)),
        peer.datagram(104, 4, payloadOf(100)),
        peer.datagram(204, 4, payloadOf(100)),
        peer.datagram(304, 4, {7, 0}, kPtcpFlagControl), // unknown control code: refused
        peer.datagram(304, 4, payloadOf(100)),
    };
    std::vector<const uint8_t*> datagrams;
    std::vector<uint32_t> lengths;
    for (const Bytes& datagram : batch) {
        datagrams.push_back(datagram.data());
        lengths.push_back(uint32_t(datagram.size()));
    }
    EXPECT_EQ(3, peer.tcp.notifyPackets(datagrams.data(), lengths.data(), int(batch.size())));
    // The three packets before the refused datagram are readable, told once.
    // The second is answered at once, as a lone one would be; the third
    // waits the delay.
    int readable = 0;
    peer.tcp.getOption(4, &readable);
    EXPECT_EQ(300, readable);
    EXPECT_EQ(readyBefore + 1, peer.notify.dataReady);
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(204u, peer.datagrams()[0].header.ack);
}

TEST(PhonyTcpIntake, ResetClosesTheConnection)
{
    PtcpPeer peer;
    peer.establishPassive();
    EXPECT_FALSE(peer.deliver(4, 4, {}, kPtcpFlagReset));
    EXPECT_EQ(TCP_CLOSED, peer.tcp.state());
    EXPECT_EQ(1, peer.notify.closed);
    EXPECT_EQ(kPtcpConnReset, peer.notify.closeError);
    EXPECT_FALSE(peer.deliver(4, 4));
    Memory::CPacket out;
    EXPECT_EQ(-1, peer.tcp.recv(out, true));
    EXPECT_EQ(kPtcpNotConnected, peer.tcp.getError());
    EXPECT_EQ(-1, peer.sendPacket(10));
    int timeout = 0;
    ASSERT_TRUE(peer.tcp.clock_check(&timeout));
    EXPECT_EQ(60000, timeout);
    EXPECT_EQ(1, peer.notify.closed);
}

TEST(PhonyTcpAbort, OnlyAConnectionThePeerKnowsOfIsReset)
{
    // The owner drops the connection in each state. A peer that answered our
    // connect message, or whose connect we answered, holds the connection and
    // hears one reset; before that, and after a close, nothing is sent.
    struct Case
    {
        const char* name;
        int state;
        bool reset;
    };
    const Case cases[] = {
        {"listen", TCP_LISTEN, false},
        {"connect sent", TCP_SYN_SENT, false},
        {"connect received", TCP_SYN_RECEIVED, true},
        {"established", TCP_ESTABLISHED, true},
        {"closed", TCP_CLOSED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtcpPeer peer;
        switch (c.state) {
        case TCP_SYN_SENT:
            peer.tcp.connect();
            break;
        case TCP_SYN_RECEIVED:
            ASSERT_TRUE(peer.deliver(0, 0, {0, 3, 1, 0}, kPtcpFlagControl));
            break;
        case TCP_ESTABLISHED:
            peer.establishPassive();
            ASSERT_EQ(100, peer.sendPacket(100));
            break;
        case TCP_CLOSED:
            peer.establishPassive();
            ASSERT_FALSE(peer.deliver(4, 4, {}, kPtcpFlagReset));
            break;
        }
        ASSERT_EQ(c.state, peer.tcp.state());
        uint32_t sendNext = 0;
        if (!peer.datagrams().empty()) {
            const SentDatagram& last = peer.datagrams().back();
            sendNext = last.header.seq + uint32_t(last.payload.size());
        }
        peer.datagrams().clear();
        peer.tcp.abort();
        EXPECT_EQ(c.reset ? int(TCP_CLOSED) : c.state, peer.tcp.state());
        if (c.reset) {
            ASSERT_EQ(1u, peer.datagrams().size());
            const SentDatagram& reset = peer.datagrams()[0];
            EXPECT_EQ(kPtcpFlagReset, reset.header.controlFlags);
            EXPECT_EQ(sendNext, reset.header.seq);
            EXPECT_TRUE(reset.payload.empty());
        } else {
            EXPECT_TRUE(peer.datagrams().empty());
        }
        // Once is all: a second drop sends nothing more, and tells the owner nothing.
        peer.datagrams().clear();
        int closedBefore = peer.notify.closed;
        peer.tcp.abort();
        EXPECT_TRUE(peer.datagrams().empty());
        EXPECT_EQ(closedBefore, peer.notify.closed);
    }
}

TEST(PhonyTcpIntake, MalformedGapBlockDropsTheWholeDatagram)
{
    PtcpPeer peer;
    peer.establishPassive();
    ASSERT_EQ(1000, peer.sendPacket(1000));
    const Bytes badBlocks[] = {
        {200, 0, 8, 4, 0, 0, 0, 0, 0, 0, 0}, // length beyond the datagram
        {2, 0, 0},                           // option shorter than its base
        {8, 0, 6, 4, 0, 0, 0, 1, 2},         // entries not whole words
    };
    for (const Bytes& block : badBlocks) {
        // The datagram would acknowledge everything if it were believed.
        EXPECT_TRUE(peer.deliver(4, 1004, {}, 0, 0xFFFF, 0, block));
        EXPECT_EQ(1000u, peer.tcp.bytesInFlight());
    }
    EXPECT_EQ(TCP_ESTABLISHED, peer.tcp.state());
}

TEST(PhonyTcpIntake, SurvivesRandomisedDatagrams)
{
    // Mutated segments with gap blocks and payloads against a connection with
    // data in flight and held out-of-order ranges: lengths inside the datagram
    // must never be trusted beyond its end (the sanitizer builds watch this).
    std::mt19937 random(2024);
    for (int round = 0; round < 20; ++round) {
        PtcpPeer peer;
        peer.establishPassive();
        for (int i = 0; i < 4; ++i) {
            peer.sendPacket(500);
        }
        peer.deliver(4 + 3000, 4, payloadOf(100));
        for (int i = 0; i < 500; ++i) {
            Bytes datagram(random() % 320);
            for (auto& b : datagram) {
                b = uint8_t(random());
            }
            if (datagram.size() >= kPtcpHeaderSize && random() % 4 != 0) {
                PhonyTcpSegmentHeader header;
                header.seq = 4 + random() % 4000;
                header.ack = 4 + random() % 2100;
                header.optionFlag = uint8_t(random() % 2);
                header.controlFlags = uint8_t(random() % 3 == 0 ? kPtcpFlagControl : 0);
                header.window = uint16_t(random());
                header.encode(datagram.data());
            }
            peer.tcp.notifyPacket(datagram.data(), uint32_t(datagram.size()));
            if (i % 50 == 0) {
                peer.advance(10);
            }
        }
        EXPECT_LE(peer.tcp.bytesInFlight(), 2000u);
        Memory::CPacket out;
        while (peer.tcp.recv(out, false) > 0) {
            EXPECT_GT(out.size(), 0u);
        }
    }
}

TEST(PhonyTcpReceiver, OutOfOrderSegmentIsAcknowledgedAtOnceWithItsGap)
{
    PtcpPeer peer;
    peer.establishPassive();
    const uint32_t r = 4;
    ASSERT_TRUE(peer.deliver(r + 1428, 4, payloadOf(1428, 2)));
    ASSERT_EQ(1u, peer.datagrams().size());
    const SentDatagram gapAck = peer.datagrams()[0];
    EXPECT_EQ(r, gapAck.header.ack);
    EXPECT_EQ(1, gapAck.header.optionFlag);
    EXPECT_EQ((Bytes{10, 0, 8, 4, 0, 0, 0, 0, 0, 0x93, 0x05}), gapAck.gapBlock);
    EXPECT_TRUE(gapAck.payload.empty());

    // The same segment again: one range is held, the ack repeats the gap.
    ASSERT_TRUE(peer.deliver(r + 1428, 4, payloadOf(1428, 2)));
    ASSERT_EQ(2u, peer.datagrams().size());
    EXPECT_EQ(gapAck.gapBlock, peer.datagrams()[1].gapBlock);

    ASSERT_TRUE(peer.deliver(r, 4, payloadOf(1428, 1)));
    ASSERT_EQ(3u, peer.datagrams().size());
    EXPECT_EQ(r + 2856, peer.datagrams()[2].header.ack);
    EXPECT_EQ(0, peer.datagrams()[2].header.optionFlag);
    for (uint8_t expected : {uint8_t(1), uint8_t(2)}) {
        Memory::CPacket out;
        ASSERT_EQ(1428, peer.tcp.recv(out, false));
        EXPECT_EQ(expected, out.getBuffer()[0]);
    }
    Memory::CPacket none;
    EXPECT_EQ(-1, peer.tcp.recv(none, true));
}

TEST(PhonyTcpReceiver, EmptySegmentAheadIsAnAcknowledgementNotAMessage)
{
    PtcpPeer peer;
    peer.establishPassive();
    ASSERT_TRUE(peer.deliver(4 + 1000, 4));
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(0, peer.datagrams()[0].header.optionFlag);
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(1000)));
    Memory::CPacket out;
    ASSERT_EQ(1000, peer.tcp.recv(out, false));
    EXPECT_EQ(-1, peer.tcp.recv(out, false));
    EXPECT_EQ(kPtcpWouldBlock, peer.tcp.getError());
}

TEST(PhonyTcpReceiver, OnlyPacketsThatBecomeReadableWakeTheReader)
{
    PtcpPeer peer;
    peer.establishPassive();
    const int before = peer.notify.dataReady;
    struct Step
    {
        const char* name;
        uint32_t seq;
        uint32_t payload;
        int wakes;
    };
    const Step steps[] = {
        {"pure acknowledgement", 4, 0, 0},        {"packet held out of order", 104, 100, 0},
        {"packet that fills the gap", 4, 100, 1}, {"old duplicate", 4, 100, 0},
        {"next packet in order", 204, 100, 1},
    };
    int expected = before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(peer.deliver(step.seq, 4, payloadOf(step.payload)));
        expected += step.wakes;
        EXPECT_EQ(expected, peer.notify.dataReady);
    }
}

TEST(PhonyTcpReceiver, OldDuplicateIsAcknowledgedAtOnceAndDropped)
{
    PtcpPeer peer;
    peer.establishPassive();
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(100)));
    peer.datagrams().clear();
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(100)));
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(104u, peer.datagrams()[0].header.ack);
    EXPECT_EQ(0, peer.datagrams()[0].header.optionFlag);
    Memory::CPacket out;
    EXPECT_EQ(100, peer.tcp.recv(out, false));
    EXPECT_EQ(-1, peer.tcp.recv(out, false));
}

TEST(PhonyTcpReceiver, AnswerToALateCopyEchoesThatCopy)
{
    // The first answer was lost; the sender's resend arrives below receive-next
    // and its answer must carry the resend's time, not the first copy's.
    PtcpPeer peer;
    peer.establishPassive();
    uint32_t firstSent = uint32_t(peer.now);
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(100)));
    peer.advance(100);
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(104u, peer.datagrams()[0].header.ack);
    EXPECT_EQ(firstSent, peer.datagrams()[0].header.echo);
    peer.datagrams().clear();
    peer.now += 500;
    uint32_t resent = uint32_t(peer.now);
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(100)));
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(resent, peer.datagrams()[0].header.echo);
}

TEST(PhonyTcpReceiver, DelayedAcknowledgementLeavesAfterTheDelayOrWithTheSecondSegment)
{
    PtcpPeer peer;
    ASSERT_EQ(0, peer.tcp.setOption(1, 10));
    peer.establishPassive();
    uint64_t start = peer.now;
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(100)));
    EXPECT_TRUE(peer.datagrams().empty());
    int timeout = 0;
    peer.tcp.clock_check(&timeout);
    EXPECT_EQ(10, timeout);
    peer.advance(10);
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(start + 10, peer.datagrams()[0].time);
    EXPECT_EQ(104u, peer.datagrams()[0].header.ack);

    ASSERT_TRUE(peer.deliver(104, 4, payloadOf(100)));
    ASSERT_TRUE(peer.deliver(204, 4, payloadOf(100)));
    ASSERT_EQ(2u, peer.datagrams().size());
    EXPECT_EQ(304u, peer.datagrams()[1].header.ack);
}

TEST(PhonyTcpReceiver, PacketLargerThanTheWindowClosesItInsteadOfWrapping)
{
    PtcpPeer peer;
    ASSERT_EQ(0, peer.tcp.setOption(1, 0)); // acknowledge every segment at once
    peer.establishPassive();
    uint32_t seq = 4;
    for (int i = 0; i < 46; ++i) {
        ASSERT_TRUE(peer.deliver(seq, 4, payloadOf(1400)));
        seq += 1400;
    }
    EXPECT_EQ(65535u - 46 * 1400, peer.datagrams().back().header.window);
    // Reading two packets frees more than the announced window, without
    // reopening it yet (less than one segment of difference).
    for (int i = 0; i < 2; ++i) {
        Memory::CPacket out;
        ASSERT_EQ(1400, peer.tcp.recv(out, true));
        peer.tcp.pop();
    }
    ASSERT_TRUE(peer.deliver(seq, 4, payloadOf(2000)));
    EXPECT_EQ(0, peer.datagrams().back().header.window);
    EXPECT_EQ(0u, peer.tcp.receiveWindow());
}

TEST(PhonyTcpReceiver, ReadsAreRefusedOutsideEstablishedAndCountPeeks)
{
    PtcpPeer peer;
    ASSERT_TRUE(peer.deliver(0, 0, {0, 3, 1, 0}, kPtcpFlagControl));
    Memory::CPacket out;
    EXPECT_EQ(-1, peer.tcp.recv(out, true));
    EXPECT_EQ(kPtcpNotConnected, peer.tcp.getError());
    ASSERT_TRUE(peer.deliver(4, 4, payloadOf(100)));
    ASSERT_EQ(TCP_ESTABLISHED, peer.tcp.state());
    EXPECT_EQ(100, peer.tcp.recv(out, true));
    EXPECT_EQ(100, peer.tcp.recv(out, true));
    PtcpStatisticsBlock block{};
    peer.tcp.getStatistics(&block);
    EXPECT_EQ(200u, block.stats.bytesRead);
}

class PhonyTcpSender : public ::testing::Test
{
protected:
    void SetUp() override { peer.establishPassive(); }
    // Sends n packets of 1428 bytes; answers the first sequence.
    uint32_t sendSegments(int n)
    {
        uint32_t first = 4 + peer.tcp.bytesInFlight();
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(1428, peer.sendPacket(1428));
        }
        return first;
    }
    void duplicateAck() { ASSERT_TRUE(peer.deliver(4, ackedUpTo)); }
    size_t sentWithSeq(uint32_t seq)
    {
        size_t n = 0;
        for (const SentDatagram& d : peer.datagrams()) {
            n += d.header.seq == seq && !d.payload.empty();
        }
        return n;
    }
    PtcpPeer peer;
    uint32_t ackedUpTo = 4;
};

TEST_F(PhonyTcpSender, SendIsRefusedWhenTheBufferIsFullAndReadinessIsSignalled)
{
    PtcpPeer connecting;
    connecting.tcp.connect();
    EXPECT_EQ(-1, connecting.sendPacket(10));
    EXPECT_EQ(kPtcpNotConnected, connecting.tcp.getError());

    ASSERT_EQ(0, peer.tcp.setOption(3, 1000));
    ASSERT_EQ(900, peer.sendPacket(900));
    EXPECT_EQ(-1, peer.sendPacket(101));
    EXPECT_EQ(kPtcpWouldBlock, peer.tcp.getError());
    EXPECT_EQ(100, peer.sendPacket(100));
    EXPECT_EQ(0, peer.notify.sendReady);
    ASSERT_TRUE(peer.deliver(4, 1004));
    EXPECT_EQ(1, peer.notify.sendReady);

    // No packet larger than a receiver's 2048-byte datagram buffer is queued.
    PtcpPeer other;
    other.establishPassive();
    EXPECT_EQ(-1, other.sendPacket(CPhonyTcp::kMaxPacketSize + 1));
    EXPECT_EQ(kPtcpMessageSize, other.tcp.getError());
    EXPECT_EQ(int(CPhonyTcp::kMaxPacketSize), other.sendPacket(CPhonyTcp::kMaxPacketSize));
}

TEST_F(PhonyTcpSender, OptionsTable)
{
    int value = 0;
    EXPECT_EQ(0, peer.tcp.setOption(0, 1));
    EXPECT_EQ(0, peer.tcp.getOption(0, &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(0, peer.tcp.setOption(2, 0x1FFFF));
    peer.tcp.getOption(2, &value);
    EXPECT_EQ(0x1FFFE, value);
    EXPECT_EQ(1, peer.tcp.receiveWindowScale());
    EXPECT_EQ(0, peer.tcp.setOption(6, 1));
    EXPECT_EQ(-1, peer.tcp.getOption(6, &value));
    EXPECT_EQ(-1, peer.tcp.setOption(4, 1));
    EXPECT_EQ(-1, peer.tcp.setOption(5, 1));
    EXPECT_EQ(0, peer.tcp.getOption(5, &value));
    EXPECT_EQ(0x20000, value);
    EXPECT_EQ(-1, peer.tcp.readv(nullptr, 0));
}

TEST_F(PhonyTcpSender, RoundTripSamplesSetTheTimeout)
{
    // One 100-byte packet sent at t0, optionally resent by timeout at t0+3000
    // and t0+9000, then acknowledged with an echo. An echo of an earlier copy
    // than the latest cannot tell how long the latest took: no sample.
    struct Case
    {
        const char* name;
        uint64_t resendFor;
        uint64_t answerAfter;
        int64_t echoAfterFirstSend;
        uint32_t expectedRtt;
        uint32_t expectedRto;
    };
    const Case cases[] = {
        {"100 ms", 0, 100, 0, 100, 300},
        {"10 ms is halved", 0, 10, 0, 5, 250},
        {"negative is ignored", 0, 0, 50, 0, 3000},
        {"echo of the first copy", 9000, 20, 0, 0, 12000},
        {"echo of the first resend", 9000, 20, 3000, 0, 12000},
        {"echo of the latest resend", 9000, 20, 9000, 20, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtcpPeer p;
        // The backed-off values are those of the original rules.
        p.tcp.setRecoveryRules(CPhonyTcp::RecoveryRules::Original);
        p.establishPassive();
        uint32_t sentAt = uint32_t(p.now);
        ASSERT_EQ(100, p.sendPacket(100));
        p.advance(c.resendFor);
        p.now += c.answerAfter;
        EXPECT_TRUE(p.deliver(4, 104, {}, 0, 0xFFFF, sentAt + uint32_t(c.echoAfterFirstSend)));
        EXPECT_EQ(c.expectedRtt, p.tcp.roundTripTime());
        EXPECT_EQ(c.expectedRto, p.tcp.retransmitTimeout());
        EXPECT_EQ(TCP_ESTABLISHED, p.tcp.state());
        EXPECT_EQ(0u, p.tcp.bytesInFlight());
    }
}

TEST_F(PhonyTcpSender, EchoOfTheAwaitedPacketTimesItThoughLaterOnesWereResentSince)
{
    // Two packets: the first is resent by timeout, then the second on a gap
    // report. The answer echoing the first's resend times one round trip even
    // though the second's copy is newer: refusing it would leave the timeout
    // backed off until the next loss doubled it again.
    uint64_t sentAt = peer.now;
    uint32_t first = sendSegments(2);
    peer.advance(3000);
    ASSERT_EQ(2u, sentWithSeq(first));
    uint32_t resentAt = uint32_t(peer.now);
    uint32_t second = first + 1428;
    const Bytes gap = {
        10, 0,    8,   uint8_t(second), uint8_t(second >> 8), uint8_t(second >> 16), uint8_t(second >> 24), 0,
        0,  0x93, 0x05};
    peer.now += 10;
    ASSERT_TRUE(peer.deliver(4, first, {}, 0, 0xFFFF, uint32_t(sentAt), gap));
    peer.advance(10);
    ASSERT_GE(sentWithSeq(second), 2u);
    peer.now += 20;
    ASSERT_TRUE(peer.deliver(4, second + 1428, {}, 0, 0xFFFF, resentAt));
    EXPECT_EQ(0u, peer.tcp.bytesInFlight());
    EXPECT_EQ(uint32_t(peer.now) - resentAt, peer.tcp.roundTripTime());
    EXPECT_EQ(uint32_t(CPhonyTcp::kMinRto), peer.tcp.retransmitTimeout());
}

TEST_F(PhonyTcpSender, SlowStartThenFastRetransmitAndRecovery)
{
    // The schedule of the original rules, which deployed peers still run.
    peer.tcp.setRecoveryRules(CPhonyTcp::RecoveryRules::Original);
    EXPECT_EQ(4u * 1428, peer.tcp.congestionWindow());
    uint32_t first = sendSegments(4);
    ASSERT_EQ(4u * 1428, peer.tcp.bytesInFlight());
    for (int i = 0; i < 3; ++i) {
        duplicateAck();
    }
    EXPECT_EQ(11424u, peer.tcp.slowStartThreshold());
    EXPECT_EQ(22848u, peer.tcp.congestionWindow());
    EXPECT_EQ(1u, sentWithSeq(first));
    peer.advance(10);
    EXPECT_EQ(2u, sentWithSeq(first));
    duplicateAck();
    EXPECT_EQ(22848u + 357, peer.tcp.congestionWindow());

    // A partial acknowledgement marks the next hole for resending.
    ASSERT_TRUE(peer.deliver(4, first + 1428));
    EXPECT_EQ(22848u + 357 + 89, peer.tcp.congestionWindow());
    peer.advance(10);
    EXPECT_EQ(2u, sentWithSeq(first + 1428));
    // Reaching the recovery point ends recovery.
    ASSERT_TRUE(peer.deliver(4, first + 4 * 1428));
    EXPECT_EQ(11424u + 8 * 1428, peer.tcp.congestionWindow());
    // Above the threshold growth is max(mss * mss / cwnd, mss / 4).
    sendSegments(1);
    ASSERT_TRUE(peer.deliver(4, first + 5 * 1428));
    EXPECT_EQ(11424u + 8 * 1428 + 357, peer.tcp.congestionWindow());
}

TEST_F(PhonyTcpSender, SlowStartAddsOneSegmentPerAcknowledgement)
{
    uint32_t first = sendSegments(2);
    ASSERT_TRUE(peer.deliver(4, first + 1428));
    EXPECT_EQ(5u * 1428, peer.tcp.congestionWindow());
    // A duplicate carrying data does not count; with nothing in flight the
    // count returns to 0.
    ASSERT_TRUE(peer.deliver(4, first + 1428, payloadOf(10)));
    ASSERT_TRUE(peer.deliver(4 + 10, first + 2 * 1428));
    EXPECT_EQ(6u * 1428, peer.tcp.congestionWindow());
}

TEST_F(PhonyTcpSender, CongestionWindowStaysBoundedOnALongLossFreeStream)
{
    uint32_t acked = 4;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(100, peer.sendPacket(100));
        acked += 100;
        ASSERT_TRUE(peer.deliver(4, acked));
    }
    // Unbounded, 3000 acknowledgements would have added about a megabyte.
    EXPECT_LE(peer.tcp.congestionWindow(), 2u * 0x20000 + 8 * 1428);
    EXPECT_GT(peer.tcp.congestionWindow(), 0x20000u);
}

TEST_F(PhonyTcpSender, TimeoutResendsTheOldestAndBacksOffWithoutTouchingTheWindow)
{
    // The schedule of the original rules, which deployed peers still run.
    peer.tcp.setRecoveryRules(CPhonyTcp::RecoveryRules::Original);
    uint32_t first = sendSegments(2);
    uint64_t sentAt = peer.now;
    uint32_t cwnd = peer.tcp.congestionWindow();
    peer.advance(3000);
    EXPECT_EQ(2u, sentWithSeq(first));
    EXPECT_EQ(1u, sentWithSeq(first + 1428));
    EXPECT_EQ(6000u, peer.tcp.retransmitTimeout());
    peer.advance(6000);
    EXPECT_EQ(3u, sentWithSeq(first));
    EXPECT_EQ(12000u, peer.tcp.retransmitTimeout());
    EXPECT_EQ(cwnd, peer.tcp.congestionWindow());
    EXPECT_EQ(sentAt + 9000, peer.datagrams().back().time);
}

TEST_F(PhonyTcpSender, GapReportedTwiceWithinTheSpacingIsResentOnce)
{
    // The schedule of the original rules, which deployed peers still run.
    peer.tcp.setRecoveryRules(CPhonyTcp::RecoveryRules::Original);
    uint64_t sentAt = peer.now;
    uint32_t first = sendSegments(4);
    peer.now += 100;
    ASSERT_TRUE(peer.deliver(4, first + 1428, {}, 0, 0xFFFF, uint32_t(sentAt)));
    ASSERT_EQ(100u, peer.tcp.roundTripTime());
    uint32_t hole = first + 1428;
    // base = hole, one entry [0, 1427]
    const Bytes gap = {
        10, 0, 8,    uint8_t(hole), uint8_t(hole >> 8), uint8_t(hole >> 16), uint8_t(hole >> 24),
        0,  0, 0x93, 0x05};
    ackedUpTo = hole;
    ASSERT_TRUE(peer.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
    peer.advance(10);
    EXPECT_EQ(2u, sentWithSeq(hole));
    peer.now += 40;
    ASSERT_TRUE(peer.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
    peer.advance(10);
    EXPECT_EQ(2u, sentWithSeq(hole));
    peer.now += 100;
    ASSERT_TRUE(peer.deliver(4, hole, {}, 0, 0xFFFF, 0, gap));
    peer.advance(10);
    EXPECT_EQ(3u, sentWithSeq(hole));
    // Only whole segments inside the gap are resent.
    EXPECT_EQ(1u, sentWithSeq(hole + 1428));
}

TEST_F(PhonyTcpSender, AcknowledgementsAreJudgedAcrossTheSequenceWrap)
{
    PtcpPeer wrapped;
    const uint32_t isn = 0xFFFFFF00u;
    wrapped.establishPassive(isn);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(200, wrapped.sendPacket(200));
    }
    ASSERT_EQ(600u, wrapped.tcp.bytesInFlight());
    ASSERT_TRUE(wrapped.deliver(isn + 4, isn + 204));
    EXPECT_EQ(400u, wrapped.tcp.bytesInFlight());
    // A stale acknowledgement from before the wrap is neither new nor fatal.
    ASSERT_TRUE(wrapped.deliver(isn + 4, isn + 4));
    ASSERT_TRUE(wrapped.deliver(isn + 4, isn + 0x1000));
    EXPECT_EQ(TCP_ESTABLISHED, wrapped.tcp.state());
    EXPECT_EQ(400u, wrapped.tcp.bytesInFlight());
    ASSERT_TRUE(wrapped.deliver(isn + 4, isn + 604));
    EXPECT_EQ(0u, wrapped.tcp.bytesInFlight());
    EXPECT_EQ(0, wrapped.notify.closed);
}

TEST_F(PhonyTcpSender, ZeroWindowIsProbedAndSilenceClosesTheConnection)
{
    ASSERT_TRUE(peer.deliver(4, 4, {}, 0, 0));
    ASSERT_EQ(0u, peer.tcp.sendWindow());
    ASSERT_EQ(100, peer.sendPacket(100));
    EXPECT_TRUE(peer.datagrams().empty());
    peer.advance(20000);
    std::vector<uint64_t> probes;
    for (const SentDatagram& d : peer.datagrams()) {
        EXPECT_TRUE(d.payload.empty());
        EXPECT_EQ(3u, d.header.seq); // send-next - 1
        probes.push_back(d.time);
    }
    ASSERT_GE(probes.size(), 2u);
    EXPECT_EQ(1, peer.notify.closed);
    EXPECT_EQ(kPtcpConnAborted, peer.notify.closeError);
}

TEST_F(PhonyTcpSender, ProbesThatAreAnsweredKeepTheConnectionOpen)
{
    ASSERT_TRUE(peer.deliver(4, 4, {}, 0, 0));
    ASSERT_EQ(100, peer.sendPacket(100));
    size_t answered = 0;
    uint64_t lastProbe = peer.now;
    for (int i = 0; i < 12000; ++i) {
        peer.advance(10);
        while (answered < peer.datagrams().size()) {
            uint64_t t = peer.datagrams()[answered++].time;
            EXPECT_LE(t - lastProbe, uint64_t(CPhonyTcp::kMaxProbeInterval) + 10);
            lastProbe = t;
            ASSERT_TRUE(peer.deliver(4, 4, {}, 0, 0));
        }
    }
    EXPECT_EQ(TCP_ESTABLISHED, peer.tcp.state());
    EXPECT_GE(answered, 20u);
}

TEST_F(PhonyTcpSender, NextTimeoutFollowsThePendingEvents)
{
    PtcpPeer active;
    active.establishActive();
    int timeout = 0;
    active.now += 70;
    ASSERT_TRUE(active.tcp.clock_check(&timeout));
    EXPECT_EQ(10, timeout);
    active.advance(10);
    ASSERT_TRUE(active.tcp.clock_check(&timeout));
    EXPECT_EQ(4000, timeout);
}

TEST_F(PhonyTcpSender, SendRateEstimateAndQueueFigures)
{
    PtcpPeer active;
    active.establishActive(); // the first sample is taken here
    ASSERT_EQ(125, active.sendPacket(125));
    active.now += 100;
    ASSERT_TRUE(active.deliver(4, 4 + 125));
    PtcpQueueStat stat{};
    active.tcp.getQueueStat(&stat);
    EXPECT_EQ(10000u, stat.sendRate);
    EXPECT_EQ(0x20000u, stat.sendBufferSize);
    EXPECT_EQ(0x20000u, stat.sendBufferFree);
    EXPECT_EQ(0u, stat.oldestAge);
}

TEST(PtcpStatisticsRates, KilobitsAreOf1024Bits)
{
    PtcpStatistics stats{};
    stats.bytesQueued = 1048576;
    stats.bytesRead = 524288;
    computePtcpRates(&stats, 8000);
    EXPECT_DOUBLE_EQ(1024.0, stats.sendRate);
    EXPECT_DOUBLE_EQ(512.0, stats.recvRate);
    computePtcpRates(&stats, 0);
    EXPECT_EQ(0.0, stats.sendRate);

    PtcpStatisticsBlock block{};
    block.stats = stats;
    block.stats.sendWindow = 77;
    resetPtcpStatistics(&block, 1234);
    EXPECT_EQ(1234u, block.baseTime);
    EXPECT_EQ(0u, block.stats.bytesQueued);
    EXPECT_EQ(77u, block.stats.sendWindow);
}

} // namespace
} // namespace Korvel::Tou
