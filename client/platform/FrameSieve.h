#pragma once

#include <cstddef>
#include <cstdint>

// Our own frame-parsing layer for the camera media container: it finds a
// frame in a picture's data and describes it, which is all the picture
// decryptor needs. The calls keep the order and the results the decryptor
// relies on (startup, parser, input, frame, reset, destroy, cleanup).
//
// Frame layout (all numbers little-endian):
//
//   offset  size  field
//   0       4     magic "KVAV"
//   4       4     body length in bytes
//   8       1     encryption type: 1 = the body begins with AES-128 blocks
//   9       3     reserved (0)
//   12      4     encrypted length: how many leading body bytes are encrypted
//   16      6     reserved (0)
//   22      1     length of the extension area in bytes
//   23      1     reserved (0)
//   24      ext   extension area: tagged extensions (FindFrameExtension)
//   24+ext  body  the body: for a picture, the JPEG bytes
//
// A frame is whole when its header, its extension area and its body all lie
// inside the data given; the lengths are read from the wire and never trusted
// further than that.

constexpr uint8_t kFrameMagic[4] = {'K', 'V', 'A', 'V'};
constexpr size_t kFrameHeaderLength = 24;
constexpr size_t kFrameExtensionLengthOffset = 22;
constexpr size_t kFrameBodyLengthOffset = 4;
constexpr size_t kFrameEncryptTypeOffset = 8;
constexpr size_t kFrameEncryptLengthOffset = 12;
// The capacity the decryptor asks for; data beyond a parser's capacity is refused.
constexpr size_t kFrameSieveDefaultCapacity = 8 * 1024 * 1024;

// What FrameSieveGetFrame tells about a frame. The pointers point into the
// parser's own copy of the data and stay valid until the parser takes more
// data, is reset or is destroyed.
struct FrameSieveFrameInfo
{
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
    const uint8_t* frame = nullptr;
    uint32_t frameLength = 0;
    uint32_t encryptType = 0;
    uint32_t encryptLength = 0;
};

struct FrameSieveParser;

// Readies the layer; 0 when ready. Every call is paired with one
// FrameSieveCleanup, which may also follow a failed startup.
int FrameSieveStartup();
int FrameSieveCleanup();

// A parser that holds at most `capacity` bytes of data; null when the layer
// is not started or the capacity is 0.
FrameSieveParser* FrameSieveCreateParser(size_t capacity);
// Appends data to the parser; 0 when taken, -1 when the parser or the data
// is missing or the data would overflow the parser's capacity.
int FrameSieveInputData(FrameSieveParser* parser, const uint8_t* data, size_t length);
// Describes the next whole frame of the data taken in and moves past it;
// 0 when one was found, -1 when there is none (bytes before a frame's magic
// are skipped). `info` is overwritten either way.
int FrameSieveGetFrame(FrameSieveParser* parser, FrameSieveFrameInfo* info);
// Forgets the data taken in.
int FrameSieveResetParser(FrameSieveParser* parser);
int FrameSieveDestroyParser(FrameSieveParser* parser);

// How many startups are not yet cleaned up (for tests).
int FrameSieveActiveCount();
