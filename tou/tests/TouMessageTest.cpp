#include "korvel/tou/channel/TouMessage.h"

#include "LogLines.h"

#include "korvel/infra/Print.h"
#include "korvel/nattraver/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using Korvel::Memory::CPacket;
using namespace Korvel::Tou;

namespace {

using Bytes = std::vector<unsigned char>;

CPacket packetOf(const Bytes& bytes)
{
    CPacket packet(bytes.size() == 0 ? 1 : bytes.size());
    packet.resize(0);
    packet.putBuffer(bytes.data(), bytes.size());
    return packet;
}

// A message header as the table describes it, for building received packets.
Bytes header(unsigned char first, uint16_t payloadLength, uint32_t sessionId, size_t totalSize)
{
    Bytes bytes(totalSize, 0);
    if (totalSize > 0) {
        bytes[0] = first;
    }
    if (totalSize >= 12) {
        bytes[2] = static_cast<unsigned char>(payloadLength >> 8);
        bytes[3] = static_cast<unsigned char>(payloadLength);
        bytes[4] = static_cast<unsigned char>(sessionId >> 24);
        bytes[5] = static_cast<unsigned char>(sessionId >> 16);
        bytes[6] = static_cast<unsigned char>(sessionId >> 8);
        bytes[7] = static_cast<unsigned char>(sessionId);
    }
    return bytes;
}

Bytes built(const std::function<size_t(unsigned char*, size_t)>& build)
{
    unsigned char buffer[64];
    std::memset(buffer, 0xEE, sizeof(buffer));
    const size_t length = build(buffer, sizeof(buffer));
    return Bytes(buffer, buffer + length);
}

TEST(TouMessageBuilders, WriteTheGoldenBytesOfEachMessage)
{
    struct Case
    {
        const char* name;
        std::function<size_t(unsigned char*, size_t)> build;
        Bytes expected;
    };
    const Case cases[] = {
        {"ack SINV for session 258",
         [](unsigned char* b, size_t c) {
             return TouMessage::buildAck(b, c, 258, TouMessage::ackSessionInvalid);
         },
         {0x12, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0x53, 0x49, 0x4E, 0x56}},
        {"resume of channel 300",
         [](unsigned char* b, size_t c) { return TouMessage::buildResume(b, c, 300); },
         {0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x01, 0, 0}},
        {"syn to 127.0.0.1:8000 for session 7",
         [](unsigned char* b, size_t c) { return TouMessage::buildSyn(b, c, 7, "127.0.0.1", 8000); },
         {0x11, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x1F, 0x40, 0x7F, 0, 0, 1}},
        {"option 5 value 0x80000",
         [](unsigned char* b, size_t c) { return TouMessage::buildOption(b, c, 5, 0x80000); },
         {0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0}},
        {"keepalive", TouMessage::buildKeepAlive, {0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"pause", TouMessage::buildPause, {0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"resume success", TouMessage::buildResumeSuccess, {0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"pause ack of channel 0x01020304",
         [](unsigned char* b, size_t c) { return TouMessage::buildPauseAck(b, c, 0x01020304); },
         {0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}},
        {"resume ack of channel 1",
         [](unsigned char* b, size_t c) { return TouMessage::buildResumeAck(b, c, 1); },
         {0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"data header, 300 bytes of session 0x0A0B0C0D",
         [](unsigned char* b, size_t c) {
             return TouMessage::buildHeader(b, c, touTypeData, 300, 0x0A0B0C0D);
         },
         {0x10, 0, 0x01, 0x2C, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0}},
        {"ack DISC",
         [](unsigned char* b, size_t c) { return TouMessage::buildAck(b, c, 9, 2); },
         {0x12, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 'D', 'I', 'S', 'C'}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const Bytes bytes = built(entry.build);
        EXPECT_EQ(bytes, entry.expected);
        // Every whole built message passes the receiver's check; the data
        // header still waits for its payload.
        const bool whole = TouMessage(bytes.data(), bytes.size()).payloadLength() == 0;
        EXPECT_EQ(TouMessage::checkTouPacket(packetOf(bytes)), whole);
    }
}

TEST(TouMessageBuilders, RefuseWhatTheyCannotEncodeInsteadOfWritingAWrongMessage)
{
    unsigned char buffer[64];
    // Room for less than the whole message: nothing written.
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(TouMessage::buildSyn(buffer, 19, 1, "127.0.0.1", 80), 0u);
    EXPECT_EQ(TouMessage::buildAck(buffer, 15, 1, 0), 0u);
    EXPECT_EQ(TouMessage::buildKeepAlive(buffer, 11), 0u);
    EXPECT_EQ(TouMessage::buildOption(buffer, 19, 1, 1), 0u);
    EXPECT_EQ(TouMessage::buildResume(buffer, 15, 1), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(TouMessage::buildKeepAlive(nullptr, 64), 0u);
    // An ACK code index outside the four codes.
    EXPECT_EQ(TouMessage::buildAck(buffer, sizeof(buffer), 1, 4), 0u);
    EXPECT_EQ(TouMessage::buildAck(buffer, sizeof(buffer), 1, -1), 0u);
    // A payload the 16-bit length field cannot state.
    EXPECT_EQ(TouMessage::buildHeader(buffer, sizeof(buffer), touTypeData, 0x10000, 1), 0u);
    EXPECT_EQ(TouMessage::buildHeader(buffer, sizeof(buffer), touTypeData, 0xFFFF, 1), 12u);
    // The type keeps its four bits.
    EXPECT_EQ(TouMessage::buildHeader(buffer, sizeof(buffer), 0x23, 0, 0), 12u);
    EXPECT_EQ(buffer[0], 0x13);
}

TEST(TouMessageBuilders, SynOfATextThatIsNoIpv4AddressCarriesAllOnes)
{
    for (const char* host :
         {"camera.example", "", "::1", "256.1.1.1", "1.2.3.4.5", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(host == nullptr ? "(null)" : host);
        unsigned char buffer[20];
        ASSERT_EQ(TouMessage::buildSyn(buffer, sizeof(buffer), 1, host, 80), 20u);
        EXPECT_EQ(Bytes(buffer + 16, buffer + 20), Bytes(4, 0xFF));
        EXPECT_EQ(TouMessage(buffer, 20).synAddress(), TouMessage::invalidAddress);
    }
}

// The peer takes the address as the classic converter writes it, so the
// short and hexadecimal forms of a dotted address name that address.
TEST(TouMessageBuilders, SynTakesTheShortFormsOfADottedAddress)
{
    const std::pair<const char*, Bytes> cases[] = {
        {"127.1", Bytes{127, 0, 0, 1}},           {"1.2.3", Bytes{1, 2, 0, 3}},
        {"0x7f.0.0.2", Bytes{127, 0, 0, 2}},      {"3232235777", Bytes{192, 168, 1, 1}},
        {"198.51.100.7", Bytes{198, 51, 100, 7}},
    };
    for (const auto& [host, bytes] : cases) {
        SCOPED_TRACE(host);
        unsigned char buffer[20];
        ASSERT_EQ(TouMessage::buildSyn(buffer, sizeof(buffer), 1, host, 80), 20u);
        EXPECT_EQ(Bytes(buffer + 16, buffer + 20), bytes);
    }
}

TEST(TouMessagePackets, ControlMessagesComeInPacketsOfTheirCapacity)
{
    struct Case
    {
        const char* name;
        CPacket packet;
        size_t capacity;
        size_t size;
        int type;
    };
    const Case cases[] = {
        {"keepalive", TouMessage::createKeepAlivePacket(), 12, 12, touTypeKeepAlive},
        {"option", TouMessage::createOptionPacket(3, 4), 20, 20, touTypeOption},
        {"syn", TouMessage::createSynPacket(5, "10.0.0.1", 554), 1024, 20, touTypeSyn},
        {"ack", TouMessage::createAckPacket(5, 2), 1024, 16, touTypeAck},
        {"pause", TouMessage::createPausePacket(), 1024, 12, touTypePause},
        {"pause ack", TouMessage::createPauseAckPacket(8), 1024, 16, touTypePauseAck},
        {"resume", TouMessage::createResumePacket(8), 1024, 16, touTypeResume},
        {"resume ack", TouMessage::createResumeAckPacket(8), 1024, 16, touTypeResumeAck},
        {"resume success", TouMessage::createResumeSuccessPacket(), 1024, 12, touTypeResumeSuccess},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(entry.packet.valid());
        EXPECT_EQ(entry.packet.capacity(), entry.capacity);
        EXPECT_EQ(entry.packet.size(), entry.size);
        EXPECT_EQ(TouMessage(entry.packet).type(), entry.type);
        EXPECT_TRUE(TouMessage::checkTouPacket(entry.packet));
    }
    EXPECT_FALSE(TouMessage::createAckPacket(5, 7).valid());
}

TEST(TouMessageAccessors, ReadTheFieldsTheBuildersWrote)
{
    unsigned char buffer[64];
    ASSERT_EQ(TouMessage::buildSyn(buffer, sizeof(buffer), 0xDEADBEEF, "192.168.1.20", 65535), 20u);
    const TouMessage syn(buffer, 20);
    EXPECT_EQ(syn.type(), touTypeSyn);
    EXPECT_EQ(syn.sessionId(), 0xDEADBEEFu);
    EXPECT_EQ(syn.payloadLength(), 0);
    EXPECT_EQ(syn.synPort(), 65535);
    in_addr_t expected = 0;
    const unsigned char dotted[4] = {192, 168, 1, 20};
    std::memcpy(&expected, dotted, 4);
    EXPECT_EQ(syn.synAddress(), expected);

    ASSERT_EQ(TouMessage::buildOption(buffer, sizeof(buffer), 0xFFFE, 0xFFFFFFF0), 20u);
    EXPECT_EQ(TouMessage(buffer, 20).optionNumber(), 0xFFFE);
    EXPECT_EQ(TouMessage(buffer, 20).optionValue(), 0xFFFFFFF0u);
    EXPECT_EQ(TouMessage(buffer, 20).sessionId(), 0u);

    ASSERT_EQ(TouMessage::buildPauseAck(buffer, sizeof(buffer), 0xCAFEF00D), 16u);
    EXPECT_EQ(TouMessage(buffer, 16).channelId(), 0xCAFEF00Du);

    for (int state = 0; state < 4; ++state) {
        ASSERT_EQ(TouMessage::buildAck(buffer, sizeof(buffer), 1, state), 16u);
        EXPECT_EQ(TouMessage(buffer, 16).getAckState(), state);
    }
}

TEST(TouMessageAccessors, TypeIsTheLowNibbleWhateverTheVersionBitsSay)
{
    Bytes bytes = header(0x20, 0, 1, 12);
    EXPECT_EQ(TouMessage(bytes.data(), bytes.size()).type(), touTypeData);
    EXPECT_TRUE(TouMessage::isSessionData(packetOf(bytes)));
    EXPECT_TRUE(TouMessage::checkTouPacket(packetOf(bytes)));
    bytes = header(0xF3, 0, 0, 12);
    bytes[1] = 0x77;
    bytes[9] = 0x55;
    EXPECT_EQ(TouMessage(bytes.data(), bytes.size()).type(), touTypeKeepAlive);
    EXPECT_TRUE(TouMessage::checkTouPacket(packetOf(bytes)));
}

TEST(TouMessageAccessors, AnAckCodeOfABrokenPeerCountsAsDisconnect)
{
    Bytes bytes = header(0x12, 0, 4, 16);
    for (const char* code : {"ABCD", "conn", "CON\0", "SINX"}) {
        std::memcpy(bytes.data() + 12, code, 4);
        EXPECT_EQ(TouMessage(bytes.data(), bytes.size()).getAckState(), TouMessage::ackDisconnected) << code;
    }
    // A cut ACK has no code to read.
    EXPECT_EQ(TouMessage(bytes.data(), 14).getAckState(), TouMessage::ackDisconnected);
}

TEST(TouMessageAccessors, PayloadIsOnlyGivenWhenTheMessageHoldsIt)
{
    Bytes data = header(0x10, 3, 9, 15);
    data[12] = 'a';
    EXPECT_EQ(TouMessage(data.data(), data.size()).payload(), data.data() + 12);
    EXPECT_EQ(TouMessage(data.data(), 14).payload(), nullptr);
    Bytes ext = header(0x15, 2, 9, 22);
    EXPECT_EQ(TouMessage(ext.data(), ext.size()).payload(), ext.data() + 20);
    EXPECT_EQ(TouMessage(ext.data(), 21).payload(), nullptr);
    Bytes keepAlive = header(0x13, 0, 0, 12);
    EXPECT_EQ(TouMessage(keepAlive.data(), keepAlive.size()).payload(), nullptr);
    // Fields of a message too short for them read as zero.
    const TouMessage cut(data.data(), 11);
    EXPECT_FALSE(cut.hasHeader());
    EXPECT_EQ(cut.sessionId(), 0u);
    EXPECT_EQ(cut.payloadLength(), 0);
    EXPECT_EQ(TouMessage(data.data(), 19).optionValue(), 0u);
    EXPECT_EQ(TouMessage(data.data(), 15).channelId(), 0u);
    EXPECT_EQ(TouMessage(nullptr, 100).size(), 0u);
}

TEST(TouMessageChecks, TableOfReceivedPackets)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool wellFormed;
        bool sessionData;
        const char* logLine;
    };
    const char* shortLine = "unkown message packet! size:11, dropping\n";
    const Case cases[] = {
        {"11 bytes", header(0x10, 0, 1, 11), false, false, shortLine},
        {"empty", Bytes(), false, false, "unkown message packet! size:0, dropping\n"},
        {"data with no payload", header(0x10, 0, 1, 12), true, true, nullptr},
        {"data saying 100 bytes in 111", header(0x10, 100, 1, 111), false, true,
         "CProxyChannel::onTouPacket: recv error packet! packet.size()[111] != [112]packetLength message "
         "type[0]!\n"},
        {"data saying 100 bytes in 113", header(0x10, 100, 1, 113), false, true, "[113] != [112]"},
        {"data of 100 bytes", header(0x10, 100, 1, 112), true, true, nullptr},
        {"data of the largest payload", header(0x10, 0xFFFF, 1, 12 + 0xFFFF), true, true, nullptr},
        {"data ext of 4 bytes", header(0x15, 4, 1, 24), true, true, nullptr},
        {"data ext without its 8 bytes", header(0x15, 4, 1, 16), false, true, "[16] != [24]"},
        {"type 12 in 16 bytes", header(0x1C, 0, 0, 16), false, false,
         "[16] != [-1]packetLength message type[12]"},
        {"type 15 in 12 bytes", header(0x1F, 0, 0, 12), false, false, "type[15]"},
        {"keepalive", header(0x13, 0, 0, 12), true, false, nullptr},
        {"keepalive with a tail", header(0x13, 0, 0, 13), false, false, "[13] != [12]"},
        {"disconnect", header(0x14, 0, 0, 12), true, false, nullptr},
        {"syn", header(0x11, 0, 1, 20), true, false, nullptr},
        {"syn cut", header(0x11, 0, 1, 19), false, false, "[19] != [20]"},
        {"ack", header(0x12, 0, 1, 16), true, false, nullptr},
        {"option", header(0x16, 0, 0, 20), true, false, nullptr},
        {"pause ack", header(0x18, 0, 0, 16), true, false, nullptr},
        {"resume ack cut", header(0x1A, 0, 0, 12), false, false, "[12] != [16]"},
        {"resume success", header(0x1B, 0, 0, 12), true, false, nullptr},
        // A payload length on a control type does not lengthen it.
        {"keepalive claiming a payload", header(0x13, 5, 0, 17), false, false, "[17] != [12]"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const CPacket packet = packetOf(entry.bytes);
        {
            LogLines log;
            EXPECT_EQ(TouMessage::checkTouPacket(packet), entry.wellFormed);
            if (entry.logLine == nullptr) {
                EXPECT_EQ(log.text(), "");
            } else {
                EXPECT_NE(log.text().find(entry.logLine), std::string::npos) << log.text();
            }
        }
        EXPECT_EQ(TouMessage::isSessionData(packet), entry.sessionData);
    }
}

TEST(TouMessageChecks, ShortPacketsAreNoSessionDataAndSayWhy)
{
    LogLines log;
    EXPECT_FALSE(TouMessage::isSessionData(packetOf(header(0x10, 0, 1, 11))));
    EXPECT_NE(log.text().find("unkown message packet! size:11, dropping\n"), std::string::npos);
    EXPECT_FALSE(TouMessage::isSessionData(CPacket()));
    EXPECT_FALSE(TouMessage::checkTouPacket(CPacket()));
}

TEST(TouMessageChecks, RandomBytesNeverReadPastThePacket)
{
    std::mt19937 random(20261212);
    for (int round = 0; round < 3000; ++round) {
        const size_t size = random() % 48;
        Bytes bytes(size);
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(random());
        }
        if (size >= 4 && random() % 2 == 0) {
            // Keep lengths small so some of them match the size.
            bytes[2] = 0;
            bytes[3] = static_cast<unsigned char>(random() % 40);
        }
        // An exact-size buffer, so a read past the end shows under the
        // address sanitizer.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[size == 0 ? 1 : size]);
        if (size != 0) {
            std::memcpy(exact.get(), bytes.data(), size);
        }
        const TouMessage message(exact.get(), size);
        const CPacket packet = packetOf(bytes);
        const bool wellFormed = TouMessage::checkTouPacket(packet);
        const int expected = TouMessage::expectedLength(exact.get(), size);
        EXPECT_EQ(wellFormed, expected >= 0 && static_cast<size_t>(expected) == size);
        EXPECT_EQ(TouMessage::isSessionData(packet),
                  size >= 12 && (message.type() == touTypeData || message.type() == touTypeDataExt));
        const unsigned char* payload = message.payload();
        if (payload != nullptr) {
            EXPECT_LE(static_cast<size_t>(payload - exact.get()) + message.payloadLength(), size);
            if (wellFormed) {
                EXPECT_EQ(static_cast<size_t>(payload - exact.get()) + message.payloadLength(), size);
            }
        }
        (void)message.getAckState();
        (void)message.synAddress();
        (void)message.synPort();
        (void)message.optionNumber();
        (void)message.optionValue();
        (void)message.channelId();
        (void)message.sessionId();
    }
}

} // namespace
