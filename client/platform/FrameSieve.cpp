#include "platform/FrameSieve.h"

#include <korvel/utils/ByteOrder.h>

#include <atomic>
#include <cstring>
#include <vector>

struct FrameSieveParser
{
    size_t capacity = 0;
    std::vector<uint8_t> data;
    // Where the search for the next frame begins.
    size_t position = 0;
};

namespace {

std::atomic<int>& activeCount()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace

int FrameSieveStartup()
{
    activeCount().fetch_add(1);
    return 0;
}

int FrameSieveCleanup()
{
    // A cleanup without a startup (after a failed one) is harmless.
    int count = activeCount().load();
    while (count > 0 && !activeCount().compare_exchange_weak(count, count - 1)) {
    }
    return 0;
}

int FrameSieveActiveCount()
{
    return activeCount().load();
}

FrameSieveParser* FrameSieveCreateParser(size_t capacity)
{
    if (capacity == 0 || activeCount().load() <= 0)
        return nullptr;
    auto* parser = new FrameSieveParser;
    parser->capacity = capacity;
    return parser;
}

int FrameSieveInputData(FrameSieveParser* parser, const uint8_t* data, size_t length)
{
    if (parser == nullptr || (data == nullptr && length > 0))
        return -1;
    if (length > parser->capacity - parser->data.size())
        return -1;
    parser->data.insert(parser->data.end(), data, data + length);
    return 0;
}

int FrameSieveGetFrame(FrameSieveParser* parser, FrameSieveFrameInfo* info)
{
    if (info != nullptr)
        *info = FrameSieveFrameInfo();
    if (parser == nullptr || info == nullptr)
        return -1;
    const uint8_t* const base = parser->data.data();
    const size_t size = parser->data.size();
    for (size_t at = parser->position; size >= kFrameHeaderLength && at <= size - kFrameHeaderLength; ++at) {
        const uint8_t* const header = base + at;
        if (std::memcmp(header, kFrameMagic, sizeof(kFrameMagic)) != 0)
            continue;
        const size_t available = size - at;
        const size_t extensionLength = header[kFrameExtensionLengthOffset];
        const uint64_t bodyLength = Korvel::Utils::getLittle32(header + kFrameBodyLengthOffset);
        const uint64_t frameLength = kFrameHeaderLength + extensionLength + bodyLength;
        if (frameLength > available)
            continue;
        info->frame = header;
        info->frameLength = static_cast<uint32_t>(frameLength);
        info->body = header + kFrameHeaderLength + extensionLength;
        info->bodyLength = static_cast<uint32_t>(bodyLength);
        info->encryptType = header[kFrameEncryptTypeOffset];
        info->encryptLength = Korvel::Utils::getLittle32(header + kFrameEncryptLengthOffset);
        parser->position = at + static_cast<size_t>(frameLength);
        return 0;
    }
    return -1;
}

int FrameSieveResetParser(FrameSieveParser* parser)
{
    if (parser == nullptr)
        return -1;
    parser->data.clear();
    parser->position = 0;
    return 0;
}

int FrameSieveDestroyParser(FrameSieveParser* parser)
{
    delete parser;
    return 0;
}
