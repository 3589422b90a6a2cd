#include "korvel/xml/XmlParseCopy.h"

#include <cstring>
#include <new>

namespace {

// Zero bytes after the text. In UTF-8 (a declaration switches the library to
// it) a lead byte makes the library step over the bytes it announces, at most
// three, before it looks for the end again; a text ending in a lead byte
// would be read past its end. Behind this many zeros every such step lands
// on a zero, which ends every loop of the library.
constexpr size_t kParseTail = 16;

char* heapAllocate(size_t size)
{
    return new (std::nothrow) char[size];
}

void heapRelease(char* block, size_t)
{
    delete[] block;
}

CXmlParseCopy::Allocate g_allocate = heapAllocate;
CXmlParseCopy::Release g_release = heapRelease;

} // namespace

void CXmlParseCopy::setAllocator(Allocate allocate, Release release)
{
    const bool both = allocate != nullptr && release != nullptr;
    g_allocate = both ? allocate : heapAllocate;
    g_release = both ? release : heapRelease;
}

char* CXmlParseCopy::make(const char* text, size_t length, size_t& size)
{
    size = length + kParseTail;
    char* block = g_allocate(size);
    if (block == nullptr) {
        return nullptr;
    }
    if (length > 0) {
        std::memcpy(block, text, length);
    }
    std::memset(block + length, 0, kParseTail);
    return block;
}

void CXmlParseCopy::release(char* block, size_t size)
{
    g_release(block, size);
}
