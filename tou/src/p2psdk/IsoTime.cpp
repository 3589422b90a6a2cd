#include "korvel/tou/p2psdk/IsoTime.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace Korvel::Tou {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date; exact for any year the
// four-digit form can hold, independent of the C library's time range.
int64_t daysFromCivil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool isLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads count decimal digits at text; false when any of them is not a digit.
bool readDigits(const char* text, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool localTimeOf(int64_t t, struct tm& out)
{
    const time_t tt = static_cast<time_t>(t);
    if (static_cast<int64_t>(tt) != t) {
        return false;
    }
    return localtime_r(&tt, &out) != nullptr;
}

} // namespace

int64_t localZoneOffset(int64_t t)
{
    struct tm local = {};
    if (!localTimeOf(t, local)) {
        return 0;
    }
    return local.tm_gmtoff;
}

int formatIsoTime(char* buffer, int size, int64_t t)
{
    if (!buffer || size <= 0) {
        return -1;
    }
    buffer[0] = '\0';
    struct tm local = {};
    if (!localTimeOf(t, local)) {
        return -1;
    }
    char text[64];
    size_t length = strftime(text, 32, "%Y-%m-%dT%H:%M:%S", &local);
    if (length == 0) {
        return -1;
    }
    // The offset of t itself, not of the moment of the call: a time on the
    // other side of a daylight-saving change would otherwise be named an
    // hour off.
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        text[length++] = 'Z';
        text[length] = '\0';
    } else {
        const long magnitude = offset < 0 ? -offset : offset;
        length +=
            static_cast<size_t>(snprintf(text + length, sizeof(text) - length, "%c%02ld:%02ld",
                                         offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60));
    }
    if (length >= static_cast<size_t>(size)) {
        return -1;
    }
    memcpy(buffer, text, length + 1);
    return static_cast<int>(length);
}

bool tryParseIsoTime(const char* text, int64_t* seconds)
{
    if (!text || !seconds) {
        return false;
    }
    // Only the length up to 26 matters: the zone is judged by being exactly
    // six characters long.
    const size_t length = strnlen(text, 26);
    if (length < 20) {
        return false;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return false;
    }
    int year, month, day, hour, minute, second;
    if (!readDigits(text, 4, year) || !readDigits(text + 5, 2, month) || !readDigits(text + 8, 2, day) ||
        !readDigits(text + 11, 2, hour) || !readDigits(text + 14, 2, minute) ||
        !readDigits(text + 17, 2, second)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    int64_t value = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const char* zone = text + 19;
    int zoneHours, zoneMinutes;
    if (length - 19 == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
        readDigits(zone + 1, 2, zoneHours) && readDigits(zone + 4, 2, zoneMinutes)) {
        const int64_t z = (zoneHours * 60 + zoneMinutes) * 60;
        value += zone[0] == '+' ? -z : z;
    }
    *seconds = value;
    return true;
}

int64_t parseIsoTime(const char* text)
{
    int64_t seconds = 0;
    return tryParseIsoTime(text, &seconds) ? seconds : 0;
}

} // namespace Korvel::Tou
