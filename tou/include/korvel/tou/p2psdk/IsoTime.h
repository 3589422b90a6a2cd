#pragma once

#include <cstdint>

namespace Korvel::Tou {

// Writes t (seconds since 1970 UTC) as local time in ISO-8601:
// "%Y-%m-%dT%H:%M:%S" then "Z" for a zone offset of 0, else "+hh:mm" or
// "-hh:mm". The offset is the one in effect at t, so the text always names t.
// Returns the length written, or -1 (buffer emptied when it has room) for a
// null buffer, a size that cannot hold the text or a time without local form.
int formatIsoTime(char* buffer, int size, int64_t t);

// Seconds since 1970 UTC of an ISO-8601 text "YYYY-MM-DDTHH:MM:SS" followed
// by a zone: exactly "+hh:mm" or "-hh:mm" shifts it, anything else ("Z"
// included) leaves it as UTC. 0 for a text shorter than 20 characters or one
// that does not parse.
int64_t parseIsoTime(const char* text);

// parseIsoTime that tells a text which does not parse from the epoch itself:
// false (and *seconds untouched) when the text is null, shorter than 20
// characters or not of that form.
bool tryParseIsoTime(const char* text, int64_t* seconds);

// Seconds east of UTC of the local zone at time t, daylight saving included.
int64_t localZoneOffset(int64_t t);

} // namespace Korvel::Tou
