#pragma once

#include <cstddef>

// Where a document makes the copy of a text that the library parses: the
// text followed by a run of zero bytes, so that the library, which may step
// over a multi-byte character announced at the very end, stops on a zero and
// never reads past the copy. The copy comes from the heap; a test may place
// it against a page without access, so that a read past its zeros faults.
class CXmlParseCopy
{
public:
    // A block of exactly size bytes, or null (the parse then fails).
    using Allocate = char* (*)(size_t size);
    // Frees a block that allocate gave, with the size it was asked for.
    using Release = void (*)(char* block, size_t size);

    // Both null restore the heap. Not synchronised with parsing: set it while
    // no document parses.
    static void setAllocator(Allocate allocate, Release release);

    // Makes the copy of text (length bytes) and its zeros; null when no
    // block could be had. size receives the block's size for release.
    static char* make(const char* text, size_t length, size_t& size);
    static void release(char* block, size_t size);
};
