#pragma once

#include "korvel/infra/Function.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvel::Infra {

// Starts the monotonic clocks at 0. Runs on first use of any clock; calling it
// again changes nothing (a second start would let the clocks go back).
void calibrateClock();
// Milliseconds since the clocks started; never less than a value it returned
// before, on any thread. The clock of all protocol timing.
uint64_t monotonicMilliseconds();
// Microseconds since the clocks started, for short durations.
uint64_t monotonicMicroseconds();
// The system's UTC time in seconds since 1970-01-01 00:00:00.
int64_t utcNowSeconds();

class CTime;

bool isLeapYear(int year);
// Days from 1970-01-01 (which gives 0) for a date of 1970..2038.
int daysSinceEpoch(int year, int month, int day);
// 0 Sunday .. 6 Saturday.
int weekdayOf(int year, int month, int day);
void daysToDate(int days, int& year, int& month, int& day);
// UTC minus local standard time in seconds (daylight saving not applied); 0
// once the time zone is switched off.
int64_t timeZoneBias();
// Seconds since 1970 of the (clamped) fields, without the time-zone bias.
int64_t toSeconds(const CTime& time);
void fromSeconds(int64_t seconds, CTime& time);
// Clamps every field into range (never carries) and fills the weekday.
void settleTimeFields(CTime& time);

// Broken-down local date and time (1970..2038), with clamping normalisation.
class CTime
{
public:
    // Sets the system clock to the time: (time, tolerance in seconds) -> ok.
    using Setter = TFunction2<bool, const CTime&, int>;
    // Called after the system clock was set; false marks the setting failed.
    using Hook = TFunction1<bool, CTime>;

    // All fields 0.
    CTime() = default;
    // Stores the fields and normalises them.
    CTime(int year, int month, int day, int hour, int minute, int second);

    static CTime localNow();

    bool operator==(const CTime& other) const { return compare(other) == 0; }
    bool operator!=(const CTime& other) const { return compare(other) != 0; }
    bool operator<(const CTime& other) const { return compare(other) < 0; }
    bool operator>(const CTime& other) const { return compare(other) > 0; }
    bool operator<=(const CTime& other) const { return compare(other) <= 0; }
    bool operator>=(const CTime& other) const { return compare(other) >= 0; }

    // Seconds since 1970 UTC of this local time (time-zone bias added).
    int64_t toUtcSeconds() const;
    // Becomes the local time of the UTC seconds.
    void fromUtcSeconds(int64_t seconds);

    // Calendar arithmetic, without the time-zone bias.
    CTime operator+(int64_t seconds) const;
    CTime operator-(int64_t seconds) const;
    CTime& operator+=(int64_t seconds);
    CTime& operator-=(int64_t seconds);
    int64_t operator-(const CTime& other) const;

    // Flags of format().
    enum FormatFlags
    {
        formatKeepSeparators = 1, // write the format's own '-', '.', '/'
        formatOwnDateOrder = 2,   // take the date order from this format
        formatOwn12Hour = 4,      // take the twelve-hour choice from this format
    };
    static const std::size_t formatMinimumSize = 64;
    // Writes the text of this time into buffer (size bytes, always
    // terminated). A null format uses the default format string.
    void format(char* buffer, std::size_t size, const char* format, int flags = 0) const;
    // The same into a buffer of at least formatMinimumSize bytes.
    void format(char* buffer, const char* format = nullptr, int flags = 0) const;
    // Reads a time from text; false (fields zeroed) on failure. A null format
    // uses the default format string.
    bool parse(const char* text, const char* format = nullptr);

    static void setFormatString(const char* format);
    static void setFormatString(const std::string& format);
    static std::string getFormatString();
    // 0 year-month-day, 1 month-day-year, 2 day-month-year.
    static int getDateOrder();
    static bool is12Hour();
    static char getDateSeparator();

    // Sets the system clock through the time setter (normalised copy). Leaves
    // the setter's outcome in the calling thread's last error.
    static bool setCurrentTime(const CTime& time, int tolerance);
    // The same; false exactly when this call failed (last error 0x1000000E or
    // 0x1000000F afterwards).
    static bool setCurrentTimeChecked(const CTime& time, int tolerance);
    // Replaces the time setter; returns the previous one. Tests install their
    // own so that the machine's clock is never touched.
    static Setter setTimeSetter(const Setter& setter);
    // The setter in place at start-up (sets the system clock).
    static Setter defaultTimeSetter();
    // Replaces the set-time hook; true when the new hook is not empty.
    static bool setTimeHook(const Hook& hook);
    // Every conversion then uses a time-zone bias of 0.
    static void disableTimeZone();
    static void enableTimeZone();

    int year = 0;
    int month = 0;
    int day = 0;
    int weekday = 0; // filled by normalisation
    int hour = 0;
    int minute = 0;
    int second = 0;
    int reserved = 0;

private:
    int compare(const CTime& other) const;
};

} // namespace Korvel::Infra
