#include "korvel/tou/ptcp/ByteStream.h"

#include <algorithm>
#include <cstring>

namespace Korvel::Tou {

CByteStream::CByteStream()
{
    init(nullptr, kDefaultCapacity, networkOrder);
    m_end = 0;
}

CByteStream::CByteStream(int byteOrder)
{
    init(nullptr, kDefaultCapacity, byteOrder);
    m_end = 0;
}

CByteStream::CByteStream(const uint8_t* bytes, uint32_t length)
{
    init(bytes, length, networkOrder);
}

CByteStream::CByteStream(const uint8_t* bytes, uint32_t length, int byteOrder)
{
    init(bytes, length, byteOrder);
}

CByteStream::CByteStream(const char* text)
{
    uint32_t n = text ? uint32_t(std::strlen(text)) : 0;
    init(reinterpret_cast<const uint8_t*>(text), n, networkOrder);
}

CByteStream::~CByteStream()
{
    delete[] m_data;
}

void CByteStream::init(const uint8_t* bytes, uint32_t length, int byteOrder)
{
    m_capacity = length;
    m_data = new uint8_t[length ? length : 1]();
    m_readPosition = 0;
    m_version = 0;
    m_byteOrder = byteOrder;
    if (bytes) {
        std::memcpy(m_data, bytes, length);
        m_end = length;
    } else {
        m_end = 0;
    }
}

bool CByteStream::readByte(uint8_t* out)
{
    if (!out || length() < 1) {
        return false;
    }
    *out = m_data[m_readPosition++];
    return true;
}

bool CByteStream::readBig(uint64_t* out, uint32_t n)
{
    if (!out || length() < n) {
        return false;
    }
    uint64_t value = 0;
    const uint8_t* p = m_data + m_readPosition;
    // Host order is little-endian on every platform this library runs on.
    for (uint32_t i = 0; i < n; ++i) {
        if (m_byteOrder == networkOrder) {
            value = (value << 8) | p[i];
        } else {
            value |= uint64_t(p[i]) << (8 * i);
        }
    }
    m_readPosition += n;
    *out = value;
    return true;
}

bool CByteStream::readUint16(uint16_t* out)
{
    uint64_t v;
    if (!out || !readBig(&v, 2)) {
        return false;
    }
    *out = uint16_t(v);
    return true;
}

bool CByteStream::readUint24(uint32_t* out)
{
    uint64_t v;
    if (!out || !readBig(&v, 3)) {
        return false;
    }
    *out = uint32_t(v);
    return true;
}

bool CByteStream::readUint32(uint32_t* out)
{
    uint64_t v;
    if (!out || !readBig(&v, 4)) {
        return false;
    }
    *out = uint32_t(v);
    return true;
}

bool CByteStream::readUint64(uint64_t* out)
{
    return readBig(out, 8);
}

bool CByteStream::readBytes(uint8_t* dst, uint32_t n)
{
    if (!dst || length() < n) {
        return false;
    }
    std::memcpy(dst, m_data + m_readPosition, n);
    m_readPosition += n;
    return true;
}

bool CByteStream::readString(std::string* out, uint32_t n)
{
    if (!out || length() < n) {
        return false;
    }
    out->append(reinterpret_cast<const char*>(m_data + m_readPosition), n);
    m_readPosition += n;
    return true;
}

bool CByteStream::skip(uint32_t n)
{
    if (length() < n) {
        return false;
    }
    m_readPosition += n;
    return true;
}

bool CByteStream::setReadPosition(const Position& position)
{
    if (position.version != m_version || position.readPosition > m_end) {
        return false;
    }
    m_readPosition = position.readPosition;
    return true;
}

void CByteStream::clear()
{
    std::memset(m_data, 0, m_capacity);
    ++m_version;
    m_end = 0;
    m_readPosition = 0;
}

void CByteStream::ensureRoom(uint32_t n)
{
    uint32_t unread = length();
    if (m_capacity - m_readPosition >= unread + n) {
        return;
    }
    uint32_t needed = unread + n;
    if (needed > m_capacity) {
        uint32_t size = std::max(needed, m_capacity * 3 / 2);
        uint8_t* fresh = new uint8_t[size]();
        std::memcpy(fresh, m_data + m_readPosition, unread);
        delete[] m_data;
        m_data = fresh;
        m_capacity = size;
    } else {
        std::memmove(m_data, m_data + m_readPosition, unread);
    }
    m_readPosition = 0;
    m_end = unread;
    ++m_version;
}

void CByteStream::writeBig(uint64_t value, uint32_t n)
{
    ensureRoom(n);
    uint8_t* p = m_data + m_end;
    for (uint32_t i = 0; i < n; ++i) {
        if (m_byteOrder == networkOrder) {
            p[i] = uint8_t(value >> (8 * (n - 1 - i)));
        } else {
            p[i] = uint8_t(value >> (8 * i));
        }
    }
    m_end += n;
}

void CByteStream::writeByte(uint8_t value)
{
    writeBig(value, 1);
}
void CByteStream::writeUint16(uint16_t value)
{
    writeBig(value, 2);
}
void CByteStream::writeUint24(uint32_t value)
{
    writeBig(value & 0xFFFFFFu, 3);
}
void CByteStream::writeUint32(uint32_t value)
{
    writeBig(value, 4);
}
void CByteStream::writeUint64(uint64_t value)
{
    writeBig(value, 8);
}

void CByteStream::writeBytes(const uint8_t* bytes, uint32_t n)
{
    if (!bytes || n == 0) {
        return;
    }
    ensureRoom(n);
    std::memcpy(m_data + m_end, bytes, n);
    m_end += n;
}

void CByteStream::writeString(const std::string& text)
{
    writeBytes(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
}

uint8_t* CByteStream::reserveWriteBuffer(uint32_t n)
{
    ensureRoom(n);
    uint8_t* p = m_data + m_end;
    m_end += n;
    return p;
}

} // namespace Korvel::Tou
