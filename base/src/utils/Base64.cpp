#include "korvel/utils/Base64.h"

#include <climits>

namespace Korvel::Utils {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

int CBase64::encodedLength(int length)
{
    if (length < 0 || (length + 2LL) / 3 > INT_MAX / 4) {
        return -1;
    }
    return static_cast<int>((length + 2LL) / 3 * 4);
}

int CBase64::encode(const unsigned char* bytes, int length, char* out, int outSize)
{
    if (!bytes || !out || length <= 0) {
        return -1;
    }
    const int needed = encodedLength(length);
    if (needed < 0 || outSize <= needed) {
        return -1;
    }
    char* o = out;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (i < length) {
        const bool two = i + 1 < length;
        const unsigned v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

} // namespace Korvel::Utils
