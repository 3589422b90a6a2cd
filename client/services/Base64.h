#pragma once

#include <cstddef>
#include <string>

// Base64 with the standard alphabet and '=' filling. The decoder takes text
// broken by white space and reports its errors on standard error.
class Base64
{
public:
    static std::string Encode(const unsigned char* bytes, size_t count);
    // `count` is the capacity of `out` on entry and the bytes written on success.
    static bool Decode(const char* text, unsigned char* out, size_t& count);
};
