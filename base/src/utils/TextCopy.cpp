#include "korvel/utils/TextCopy.h"

#include <cstring>

namespace Korvel::Utils {

size_t copyText(char* out, size_t size, const char* text)
{
    if (out == nullptr || size == 0)
        return 0;
    return copyText(out, size, text, text != nullptr ? strnlen(text, size - 1) : 0);
}

size_t copyText(char* out, size_t size, const char* text, size_t length)
{
    if (out == nullptr || size == 0)
        return 0;
    if (text == nullptr)
        length = 0;
    else if (length > size - 1)
        length = size - 1;
    if (length > 0)
        std::memcpy(out, text, length);
    out[length] = '\0';
    return length;
}

} // namespace Korvel::Utils
