#pragma once

namespace Korvel::Utils {

// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
class CBase64
{
public:
    // Characters of the encoding of length bytes, without a terminating zero;
    // -1 for a negative length or one whose encoding exceeds an int.
    static int encodedLength(int length);

    // Writes the encoding and a terminating zero into out, which holds outSize
    // bytes. Returns the characters written (without the zero), or -1 for a
    // null pointer, length <= 0 or an out that is too small (out untouched).
    static int encode(const unsigned char* bytes, int length, char* out, int outSize);
};

} // namespace Korvel::Utils
