#pragma once

#include <cstdint>
#include <string>

namespace Korvel::Tou {

// Growable byte buffer with a read cursor; multi-byte values are big-endian
// unless the stream was made in host order.
class CByteStream
{
public:
    enum
    {
        kDefaultCapacity = 4096
    };
    enum ByteOrder
    {
        networkOrder = 0,
        hostOrder = 1
    };

    struct Position
    {
        uint32_t readPosition;
        uint32_t version;
    };

    CByteStream();
    explicit CByteStream(int byteOrder);
    CByteStream(const uint8_t* bytes, uint32_t length);
    CByteStream(const uint8_t* bytes, uint32_t length, int byteOrder);
    explicit CByteStream(const char* text);
    ~CByteStream();
    CByteStream(const CByteStream&) = delete;
    CByteStream& operator=(const CByteStream&) = delete;

    bool readByte(uint8_t* out);
    bool readUint16(uint16_t* out);
    bool readUint24(uint32_t* out);
    bool readUint32(uint32_t* out);
    bool readUint64(uint64_t* out);
    bool readBytes(uint8_t* dst, uint32_t n);
    bool readString(std::string* out, uint32_t n);
    bool skip(uint32_t n);

    uint32_t length() const { return m_end - m_readPosition; }
    const uint8_t* data() const { return m_data + m_readPosition; }
    uint32_t capacity() const { return m_capacity; }

    Position getReadPosition() const { return Position{m_readPosition, m_version}; }
    bool setReadPosition(const Position& position);
    void clear();

    void writeByte(uint8_t value);
    void writeUint16(uint16_t value);
    void writeUint24(uint32_t value);
    void writeUint32(uint32_t value);
    void writeUint64(uint64_t value);
    void writeBytes(const uint8_t* bytes, uint32_t n);
    void writeString(const std::string& text);
    uint8_t* reserveWriteBuffer(uint32_t n);

private:
    void init(const uint8_t* bytes, uint32_t length, int byteOrder);
    void ensureRoom(uint32_t n);
    bool readBig(uint64_t* out, uint32_t n);
    void writeBig(uint64_t value, uint32_t n);

    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_readPosition;
    uint32_t m_end;
    uint32_t m_version;
    int m_byteOrder;
};

} // namespace Korvel::Tou
