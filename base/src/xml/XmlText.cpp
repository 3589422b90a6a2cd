#include "xml/XmlText.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace Korvel::Xml {

int toInt(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    // atoi's result is undefined out of range; clamp instead.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

unsigned toUnsigned(const char* text)
{
    unsigned value = 0;
    if (text == nullptr) {
        return 0;
    }
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<unsigned>(*p - '0');
    }
    return value;
}

double toDouble(const char* text)
{
    return text != nullptr ? std::strtod(text, nullptr) : 0.0;
}

bool toBool(const char* text)
{
    return text != nullptr && strcasecmp(text, "true") == 0;
}

std::string fromInt(int value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%d", value);
    return buffer;
}

std::string fromUnsigned(unsigned value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%u", value);
    return buffer;
}

std::string fromDouble(double value)
{
    // "%f" of a large double runs to over 300 characters; a fixed small
    // buffer would silently cut the number.
    const int needed = std::snprintf(nullptr, 0, "%f", value);
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

const char* fromBool(bool value)
{
    return value ? "true" : "false";
}

} // namespace Korvel::Xml
