#include "korvel/infra/Time.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/Print.h"
#include "Located.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace Korvel::Infra {

namespace {

int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int64_t clockStart()
{
    // Built on first use: other start-up code may read the clock before this
    // file's own initialisers run.
    static const int64_t start = monotonicNanoseconds();
    return start;
}

// Started near process start as well, so that "since start-up" holds.
[[maybe_unused]] const int64_t startedAtLoad = clockStart();

constinit std::atomic<uint64_t> lastMilliseconds{0};

const int monthLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int daysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int clampMonth(int month)
{
    return month < 1 ? 1 : (month > 12 ? 12 : month);
}

constinit std::atomic<bool> timeZoneEnabled{true};

struct FormatState
{
    std::mutex lock;
    std::string format = "yyyy-MM-dd HH:mm:ss";
    char separator = '-';
    int dateOrder = 0;
    bool twelveHour = false;
    bool timeWasSet = false;
    CTime::Setter setter;
    CTime::Hook hook;
};

bool systemTimeSetter(const CTime& time, int tolerance);

FormatState& formatState()
{
    static FormatState* const state = [] {
        auto* s = new FormatState;
        s->setter = CTime::Setter(&systemTimeSetter);
        return s;
    }();
    return *state;
}

// Date order from the first positions of 'y', 'M' and 'd': 0 y-M-d, 1 M-d-y,
// 2 d-M-y, -1 for any other arrangement or a missing letter.
int dateOrderOf(const char* format)
{
    const char* y = std::strchr(format, 'y');
    const char* m = std::strchr(format, 'M');
    const char* d = std::strchr(format, 'd');
    if (y == nullptr || m == nullptr || d == nullptr) {
        return -1;
    }
    if (y < m && m < d) {
        return 0;
    }
    if (m < d && d < y) {
        return 1;
    }
    if (d < m && m < y) {
        return 2;
    }
    return -1;
}

int countOf(const char* text, char letter)
{
    int count = 0;
    for (; *text != '\0'; ++text) {
        count += *text == letter ? 1 : 0;
    }
    return count;
}

// Appends to a bounded, always terminated buffer.
class TextOut
{
public:
    TextOut(char* buffer, std::size_t size) : m_buffer(buffer), m_size(size) { m_buffer[0] = '\0'; }

    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (m_length + 1 >= m_size) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(m_buffer + m_length, m_size - m_length, format, args);
        va_end(args);
        if (n > 0) {
            m_length = std::min(m_length + static_cast<std::size_t>(n), m_size - 1);
        }
    }

    void trimTrailingSpaces()
    {
        while (m_length > 0 && m_buffer[m_length - 1] == ' ') {
            m_buffer[--m_length] = '\0';
        }
    }

private:
    char* m_buffer;
    std::size_t m_size;
    std::size_t m_length = 0;
};

CTime clampedToSettableRange(const CTime& time)
{
    static const CTime earliest(2000, 1, 1, 0, 0, 0);
    static const CTime latest(2038, 1, 1, 0, 0, 0);
    if (time < earliest) {
        return earliest;
    }
    if (time > latest) {
        return latest;
    }
    return time;
}

bool systemTimeSetter(const CTime& time, int tolerance)
{
    const CTime target = clampedToSettableRange(time);
    if (tolerance != 0) {
        const int64_t difference = toSeconds(target) - toSeconds(CTime::localNow());
        if ((difference < 0 ? -difference : difference) <= tolerance) {
            return true;
        }
    }
    tm fields{};
    fields.tm_year = target.year - 1900;
    fields.tm_mon = target.month - 1;
    fields.tm_mday = target.day;
    fields.tm_hour = target.hour;
    fields.tm_min = target.minute;
    fields.tm_sec = target.second;
    fields.tm_isdst = -1;
    const time_t seconds = mktime(&fields);
    timespec now{};
    now.tv_sec = seconds;
    if (seconds == static_cast<time_t>(-1) || clock_settime(CLOCK_REALTIME, &now) != 0) {
        setLastError(errorSetLocalTime);
        return false;
    }
    CTime::Hook hook;
    {
        FormatState& state = formatState();
        std::lock_guard<std::mutex> guard(state.lock);
        hook = state.hook;
    }
    if (hook.empty()) {
        printInfo("CTime::setCurrentTime() success without callback function\n");
        return true;
    }
    if (hook(target)) {
        printInfo("CTime::setCurrentTime() successful\n");
        return true;
    }
    printError("CTime::setCurrentTime()  callback function failed\n");
    setLastError(errorSetTimeHook);
    return false;
}

} // namespace

void calibrateClock()
{
    (void)clockStart();
}

uint64_t monotonicMicroseconds()
{
    return static_cast<uint64_t>((monotonicNanoseconds() - clockStart()) / 1000);
}

uint64_t monotonicMilliseconds()
{
    const uint64_t now = static_cast<uint64_t>((monotonicNanoseconds() - clockStart()) / 1000000);
    uint64_t last = lastMilliseconds.load();
    // Store only a larger value; a thread that loses the race returns the
    // larger value another thread stored.
    while (now > last) {
        if (lastMilliseconds.compare_exchange_weak(last, now)) {
            return now;
        }
    }
    return last;
}

int64_t utcNowSeconds()
{
    return static_cast<int64_t>(::time(nullptr));
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysSinceEpoch(int year, int month, int day)
{
    month = clampMonth(month);
    int days = year * 365 + daysBeforeMonth[month] + (year - 1968) / 4 + day - 719051;
    if (isLeapYear(year) && month < 3) {
        --days;
    }
    return days;
}

int weekdayOf(int year, int month, int day)
{
    month = clampMonth(month);
    int value = year + daysBeforeMonth[month] + (year - 1968) / 4 + day - 1967;
    if (isLeapYear(year) && month < 3) {
        --value;
    }
    value %= 7;
    return value < 0 ? value + 7 : value;
}

void daysToDate(int days, int& year, int& month, int& day)
{
    if (days < 0) {
        days = 0;
    }
    year = days / 365 + 1970;
    int rest = days % 365;
    const int leapDays = (year - 1969) / 4;
    if (rest < leapDays) {
        --year;
        rest += isLeapYear(year) ? 366 : 365;
    }
    rest -= leapDays;
    if (isLeapYear(year)) {
        if (rest == 59) {
            month = 2;
            day = 29;
            return;
        }
        if (rest > 59) {
            --rest;
        }
    }
    month = 12;
    while (month > 1 && daysBeforeMonth[month] > rest) {
        --month;
    }
    day = rest - daysBeforeMonth[month] + 1;
}

int64_t timeZoneBias()
{
    if (!timeZoneEnabled.load()) {
        return 0;
    }
    // glibc's timezone: seconds west of UTC in standard time (UTC minus local).
    tzset();
    return static_cast<int64_t>(timezone);
}

void settleTimeFields(CTime& time)
{
    if (time.year < 1970) {
        time.year = 1970;
    } else if (time.year > 2038) {
        time.year = 2038;
    }
    time.month = clampMonth(time.month);
    if (time.day <= 0) {
        time.day = 1;
    } else if (time.day > monthLength[time.month]) {
        // February 29 stays in a leap year; February 30 and 31 become 28.
        if (!(time.month == 2 && time.day == 29 && isLeapYear(time.year))) {
            time.day = monthLength[time.month];
        }
    }
    time.weekday = weekdayOf(time.year, time.month, time.day);
    if (time.hour < 0) {
        time.hour = 0;
    } else if (time.hour > 23) {
        time.hour = 23;
        time.minute = 59;
        time.second = 59;
    }
    if (time.minute < 0) {
        time.minute = 0;
    } else if (time.minute >= 60) {
        time.minute = 59;
    }
    if (time.second < 0) {
        time.second = 0;
    } else if (time.second >= 60) {
        time.second = 59;
    }
}

int64_t toSeconds(const CTime& time)
{
    CTime settled = time;
    settleTimeFields(settled);
    return static_cast<int64_t>(daysSinceEpoch(settled.year, settled.month, settled.day)) * 86400 +
           settled.hour * 3600 + settled.minute * 60 + settled.second;
}

void fromSeconds(int64_t seconds, CTime& time)
{
    if (seconds < 0) {
        seconds = 0;
    }
    daysToDate(static_cast<int>(seconds / 86400), time.year, time.month, time.day);
    const int rest = static_cast<int>(seconds % 86400);
    time.hour = rest / 3600;
    time.minute = rest % 3600 / 60;
    time.second = rest % 60;
    time.weekday = weekdayOf(time.year, time.month, time.day);
}

CTime::CTime(int y, int mo, int d, int h, int mi, int s)
    : year(y), month(mo), day(d), hour(h), minute(mi), second(s)
{
    settleTimeFields(*this);
}

CTime CTime::localNow()
{
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return CTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec);
}

int CTime::compare(const CTime& other) const
{
    const int mine[6] = {year, month, day, hour, minute, second};
    const int theirs[6] = {other.year, other.month, other.day, other.hour, other.minute, other.second};
    for (int i = 0; i < 6; ++i) {
        if (mine[i] != theirs[i]) {
            return mine[i] < theirs[i] ? -1 : 1;
        }
    }
    return 0;
}

int64_t CTime::toUtcSeconds() const
{
    return toSeconds(*this) + timeZoneBias();
}

void CTime::fromUtcSeconds(int64_t seconds)
{
    fromSeconds(seconds - timeZoneBias(), *this);
}

CTime CTime::operator+(int64_t seconds) const
{
    CTime result;
    fromSeconds(toSeconds(*this) + seconds, result);
    return result;
}

CTime CTime::operator-(int64_t seconds) const
{
    CTime result;
    fromSeconds(toSeconds(*this) - seconds, result);
    return result;
}

CTime& CTime::operator+=(int64_t seconds)
{
    *this = *this + seconds;
    return *this;
}

CTime& CTime::operator-=(int64_t seconds)
{
    *this = *this - seconds;
    return *this;
}

int64_t CTime::operator-(const CTime& other) const
{
    return toSeconds(*this) - toSeconds(other);
}

void CTime::format(char* buf, const char* fmt, int flags) const
{
    format(buf, formatMinimumSize, fmt, flags);
}

void CTime::format(char* buf, std::size_t size, const char* fmt, int flags) const
{
    KORVEL_ASSERT(buf);
    if (size == 0) {
        return;
    }
    std::string defaultFormat;
    char separator = '-';
    int order = 0;
    bool twelveHour = false;
    {
        FormatState& state = formatState();
        std::lock_guard<std::mutex> guard(state.lock);
        defaultFormat = state.format;
        separator = state.separator;
        order = state.dateOrder;
        twelveHour = state.twelveHour;
    }
    if (fmt == nullptr) {
        fmt = defaultFormat.c_str();
    }

    char yearText[8] = "";
    char monthText[8] = "";
    char dayText[8] = "";
    const int years = countOf(fmt, 'y');
    if (years >= 3) {
        std::snprintf(yearText, sizeof yearText, "%04d", year % 10000);
    } else if (years > 0) {
        std::snprintf(yearText, sizeof yearText, "%02d", year % 100);
    }
    const int months = countOf(fmt, 'M');
    if (months > 0) {
        std::snprintf(monthText, sizeof monthText, months > 1 || month >= 10 ? "%02d" : "%d", month % 100);
    }
    const int days = countOf(fmt, 'd');
    if (days > 0) {
        std::snprintf(dayText, sizeof dayText, days > 1 || day >= 10 ? "%02d" : "%d", day % 100);
    }

    if ((flags & formatOwnDateOrder) != 0) {
        order = dateOrderOf(fmt);
        if (order < 0) {
            KORVEL_ASSERT(0);
        }
    }
    const char* texts[3] = {yearText, monthText, dayText};
    if (order == 1) {
        texts[0] = monthText;
        texts[1] = dayText;
        texts[2] = yearText;
    } else if (order == 2) {
        texts[0] = dayText;
        texts[1] = monthText;
        texts[2] = yearText;
    }
    if (texts[0][0] == '\0') {
        texts[0] = texts[1];
        texts[1] = texts[2];
        texts[2] = "";
    }
    if (texts[1][0] == '\0') {
        texts[1] = texts[2];
        texts[2] = "";
    }

    if ((flags & formatOwn12Hour) != 0) {
        twelveHour = std::strchr(fmt, 'h') != nullptr;
    }
    int shownHour = hour;
    if (twelveHour) {
        if (shownHour > 12) {
            shownHour -= 12;
        } else if (shownHour == 0) {
            shownHour = 12;
        }
    }

    TextOut out(buf, size);
    int nextDateText = 0;
    for (const char* p = fmt; *p != '\0';) {
        const char c = *p;
        int run = 1;
        while (p[run] == c) {
            ++run;
        }
        switch (c) {
        case '-':
        case '.':
        case '/':
            out.add("%c", (flags & formatKeepSeparators) != 0 ? c : separator);
            run = 1;
            break;
        case 'H':
        case 'h':
            out.add(run > 1 ? "%02d" : "%d", shownHour);
            break;
        case 'y':
        case 'M':
        case 'd':
            out.add("%s", nextDateText < 3 ? texts[nextDateText] : "");
            ++nextDateText;
            break;
        case 'm':
            out.add(run > 1 ? "%02d" : "%d", minute);
            break;
        case 's':
            out.add(run > 1 ? "%02d" : "%d", second);
            break;
        case 't':
            if (twelveHour) {
                out.add("%s", hour >= 12 ? "PM" : "AM");
            } else {
                out.trimTrailingSpaces();
            }
            break;
        default:
            out.add("%c", c);
            run = 1;
            break;
        }
        p += run;
    }
}

bool CTime::parse(const char* text, const char* fmt)
{
    std::string defaultFormat;
    if (fmt == nullptr) {
        defaultFormat = getFormatString();
        fmt = defaultFormat.c_str();
    }
    if (text == nullptr) {
        text = "";
    }
    int numbers[6] = {0, 0, 0, 0, 0, 0};
    int found = 0;
    for (const char* p = text; *p != '\0' && found < 6;) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        int value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            // Saturates: a long digit run must not overflow.
            value = value > 100000000 ? value : value * 10 + (*p - '0');
        }
        numbers[found++] = value;
    }
    auto fail = [this] {
        *this = CTime();
        return false;
    };
    if (found < 6) {
        KORVEL_PRINT_LOCATED(printError, this, "CTime parser input information is not enough.\n");
        return fail();
    }
    switch (dateOrderOf(fmt)) {
    case 0:
        year = numbers[0];
        month = numbers[1];
        day = numbers[2];
        break;
    case 1:
        month = numbers[0];
        day = numbers[1];
        year = numbers[2];
        break;
    case 2:
        day = numbers[0];
        month = numbers[1];
        year = numbers[2];
        break;
    default:
        break;
    }
    hour = numbers[3];
    minute = numbers[4];
    second = numbers[5];
    if (std::strchr(fmt, 'h') != nullptr) {
        if (hour >= 13) {
            KORVEL_PRINT_LOCATED(printError, this,
                                 "CTime parser input hour format is not accord with real value format.\n");
            return fail();
        }
        if (std::strstr(text, "PM") != nullptr) {
            if (hour != 12) {
                hour += 12;
            }
        } else if (std::strstr(text, "AM") != nullptr) {
            if (hour == 12) {
                hour = 0;
            }
        } else {
            KORVEL_PRINT_LOCATED(printError, this, "12 hours time point is unclear.\n");
            return fail();
        }
    }
    settleTimeFields(*this);
    return true;
}

void CTime::setFormatString(const char* fmt)
{
    if (fmt == nullptr) {
        fmt = "";
    }
    char separator = 0;
    if (std::strchr(fmt, '.') != nullptr) {
        separator = '.';
    } else if (std::strchr(fmt, '/') != nullptr) {
        separator = '/';
    } else if (std::strchr(fmt, '-') != nullptr) {
        separator = '-';
    }
    const int order = dateOrderOf(fmt);
    if (separator == 0 || order < 0) {
        KORVEL_ASSERT(0);
    }
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.format = fmt;
    state.separator = separator;
    state.twelveHour = std::strchr(fmt, 'h') != nullptr;
    state.dateOrder = order;
}

void CTime::setFormatString(const std::string& fmt)
{
    setFormatString(fmt.c_str());
}

std::string CTime::getFormatString()
{
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.format;
}

int CTime::getDateOrder()
{
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.dateOrder;
}

bool CTime::is12Hour()
{
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.twelveHour;
}

char CTime::getDateSeparator()
{
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.separator;
}

bool CTime::setCurrentTime(const CTime& time, int tolerance)
{
    CTime target = time;
    settleTimeFields(target);
    Setter setter;
    {
        FormatState& state = formatState();
        std::lock_guard<std::mutex> guard(state.lock);
        setter = state.setter;
    }
    const bool result = setter.empty() ? false : setter(target, tolerance);
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.timeWasSet = true;
    return result;
}

bool CTime::setCurrentTimeChecked(const CTime& time, int tolerance)
{
    // Cleared first: an earlier failure on this thread must not mark this call failed.
    setLastError(0);
    setCurrentTime(time, tolerance);
    const unsigned error = getLastError();
    return error != errorSetLocalTime && error != errorSetTimeHook;
}

CTime::Setter CTime::setTimeSetter(const Setter& setter)
{
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    Setter previous = state.setter;
    state.setter = setter;
    return previous;
}

CTime::Setter CTime::defaultTimeSetter()
{
    return Setter(&systemTimeSetter);
}

bool CTime::setTimeHook(const Hook& hook)
{
    FormatState& state = formatState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.hook = hook;
    return !hook.empty();
}

void CTime::disableTimeZone()
{
    timeZoneEnabled = false;
}

void CTime::enableTimeZone()
{
    timeZoneEnabled = true;
}

} // namespace Korvel::Infra
