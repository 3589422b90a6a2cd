#pragma once

#include <cstddef>

namespace Korvel::Utils {

// Copies a text into a fixed field of `size` bytes: at most size - 1
// characters, stopping at the text's own terminating zero, then a zero. A
// longer text is cut; a field of size 0 is left alone; a null text copies as
// an empty one. The source is read no further than size - 1 bytes, so it
// may itself be a field without its zero. Returns the characters copied.
size_t copyText(char* out, size_t size, const char* text);
// The same for a text of known length, which may hold no zero.
size_t copyText(char* out, size_t size, const char* text, size_t length);

template <size_t N> size_t copyText(char (&out)[N], const char* text)
{
    return copyText(out, N, text);
}

template <size_t N> size_t copyText(char (&out)[N], const char* text, size_t length)
{
    return copyText(out, N, text, length);
}

} // namespace Korvel::Utils
