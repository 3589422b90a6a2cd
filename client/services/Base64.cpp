#include "services/Base64.h"

#include <korvel/utils/Base64.h>

#include <algorithm>
#include <climits>
#include <iostream>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 0xFF;

// Built once, on first use; the GUI thread is the only user.
const unsigned char* decodeTable()
{
    static const auto table = [] {
        static unsigned char values[256];
        for (unsigned char& v : values)
            v = kInvalid;
        for (int i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        values[static_cast<unsigned char>('=')] = 0;
        return values;
    }();
    return table;
}

bool isSkipped(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

} // namespace

std::string Base64::Encode(const unsigned char* bytes, size_t count)
{
    std::string out;
    if (bytes == nullptr || count == 0)
        return out;
    // Written straight into the result, sized to the input; each piece is
    // whole groups of three, so that the pieces join into one encoding
    // whatever the total (the encoder takes an int count).
    out.resize((count + 2) / 3 * 4);
    constexpr size_t kPiece = 3 << 20;
    size_t at = 0;
    for (size_t done = 0; done < count; done += kPiece) {
        const int length = static_cast<int>(std::min(kPiece, count - done));
        // The encoder ends its text with a NUL, which lands on the string's
        // own terminator after the last piece.
        const int written =
            Korvel::Utils::CBase64::encode(bytes + done, length, out.data() + at,
                                           static_cast<int>(std::min<size_t>(out.size() - at + 1, INT_MAX)));
        if (written < 0)
            return std::string();
        at += static_cast<size_t>(written);
    }
    return out;
}

bool Base64::Decode(const char* text, unsigned char* out, size_t& count)
{
    const unsigned char* table = decodeTable();
    const size_t capacity = count;
    size_t written = 0;
    const char* p = text != nullptr ? text : "";
    for (;;) {
        char group[4];
        for (int i = 0; i < 4; ++i) {
            while (isSkipped(*p))
                ++p;
            group[i] = *p;
            if (*p != '\0')
                ++p;
        }
        if (group[0] == '\0')
            break;
        size_t bytes = 3;
        if (group[2] == '=')
            bytes = 1;
        else if (group[3] == '=')
            bytes = 2;
        unsigned char values[4];
        for (int i = 0; i < 4; ++i) {
            values[i] = group[i] == '\0' ? kInvalid : table[static_cast<unsigned char>(group[i])];
            if (values[i] == kInvalid) {
                std::cerr << "Base64::Decode: Invalid character in base64 string." << std::endl;
                return false;
            }
        }
        if (written + bytes > capacity) {
            std::cerr << "Base64::Decode: Input array for base64 decoding not big enough." << std::endl;
            return false;
        }
        const unsigned value = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) |
                               (unsigned(values[2]) << 6) | values[3];
        out[written++] = static_cast<unsigned char>(value >> 16);
        if (bytes > 1)
            out[written++] = static_cast<unsigned char>(value >> 8);
        if (bytes > 2)
            out[written++] = static_cast<unsigned char>(value);
        if (bytes < 3)
            break;
    }
    count = written;
    return true;
}
