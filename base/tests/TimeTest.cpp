#include "korvel/infra/Error.h"
#include "korvel/infra/Time.h"
#include "korvel/testing/PrintCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace Korvel::Infra;
using Korvel::Testing::PrintCapture;

namespace {

std::string text(const CTime& t)
{
    char buffer[64];
    t.format(buffer, sizeof buffer, "yyyy-MM-dd HH:mm:ss", CTime::formatKeepSeparators);
    return buffer;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

} // namespace

TEST(Clock, MonotonicClocksNeverGoBackOnAnyThread)
{
    std::vector<std::thread> threads;
    std::atomic<int> backwards{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            uint64_t lastMs = monotonicMilliseconds();
            uint64_t lastUs = monotonicMicroseconds();
            for (int i = 0; i < 100000; ++i) {
                const uint64_t ms = monotonicMilliseconds();
                const uint64_t us = monotonicMicroseconds();
                if (ms < lastMs || us < lastUs) {
                    ++backwards;
                }
                lastMs = ms;
                lastUs = us;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(backwards.load(), 0);
    const uint64_t before = monotonicMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(monotonicMilliseconds() - before, 19u);
    EXPECT_NEAR(static_cast<double>(utcNowSeconds()), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(Calendar, AgreesWithTheStandardCalendarOnEveryDayFrom1970To2037)
{
    using namespace std::chrono;
    const sys_days first = year_month_day{year{1970}, January, day{1}};
    const sys_days last = year_month_day{year{2037}, December, day{31}};
    for (sys_days d = first; d <= last; d += days{1}) {
        const year_month_day ymd{d};
        const int y = static_cast<int>(ymd.year());
        const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
        const int dd = static_cast<int>(static_cast<unsigned>(ymd.day()));
        const int expectedDays = static_cast<int>(d.time_since_epoch().count());
        ASSERT_EQ(daysSinceEpoch(y, m, dd), expectedDays) << y << "-" << m << "-" << dd;
        ASSERT_EQ(weekdayOf(y, m, dd), static_cast<int>(weekday{d}.c_encoding()))
            << y << "-" << m << "-" << dd;
        int gy = 0;
        int gm = 0;
        int gd = 0;
        daysToDate(expectedDays, gy, gm, gd);
        ASSERT_EQ(gy * 10000 + gm * 100 + gd, y * 10000 + m * 100 + dd) << "day " << expectedDays;
        const CTime t(y, m, dd, 13, 14, 15);
        ASSERT_EQ(toSeconds(t), static_cast<int64_t>(expectedDays) * 86400 + 13 * 3600 + 14 * 60 + 15);
        CTime back;
        fromSeconds(toSeconds(t), back);
        ASSERT_EQ(back, t);
        ASSERT_EQ(back.weekday, t.weekday);
    }
    EXPECT_EQ(CTime(1970, 1, 1, 0, 0, 0).weekday, 4);
    EXPECT_EQ(daysSinceEpoch(1972, 3, 1), 790);
}

TEST(Calendar, NormalisationClampsWithoutCarrying)
{
    struct Row
    {
        int fields[6];
        const char* expected;
    };
    const Row rows[] = {
        {{2024, 2, 30, 12, 0, 0}, "2024-02-28 12:00:00"},
        {{2023, 2, 29, 12, 0, 0}, "2023-02-28 12:00:00"},
        {{2024, 2, 29, 12, 0, 0}, "2024-02-29 12:00:00"},
        {{2030, 13, 0, 25, 70, -5}, "2030-12-01 23:59:59"},
        {{1969, 6, 15, 0, 0, 0}, "1970-06-15 00:00:00"},
        {{2050, 1, 1, 0, 0, 0}, "2038-01-01 00:00:00"},
        {{2021, 4, 31, -1, 60, 60}, "2021-04-30 00:59:59"},
        {{2000, 0, 45, 7, -3, 61}, "2000-01-31 07:00:59"},
    };
    for (const Row& row : rows) {
        const CTime t(row.fields[0], row.fields[1], row.fields[2], row.fields[3], row.fields[4],
                      row.fields[5]);
        EXPECT_EQ(text(t), row.expected);
    }
    const CTime zero;
    EXPECT_EQ(zero.year, 0);
    EXPECT_EQ(zero.second, 0);
    EXPECT_EQ(zero.weekday, 0);
}

TEST(Calendar, ArithmeticAndComparisonsWorkOnSeconds)
{
    const CTime t(2023, 12, 31, 23, 59, 30);
    EXPECT_EQ(text(t + 45), "2024-01-01 00:00:15");
    EXPECT_EQ(text(t - 86400 * 365), "2022-12-31 23:59:30");
    CTime u = t;
    u += 30;
    EXPECT_EQ(u - t, 30);
    u -= 60;
    EXPECT_EQ(t - u, 30);
    EXPECT_TRUE(u < t);
    EXPECT_TRUE(t > u);
    EXPECT_TRUE(u <= t && t >= u && u != t);
    CTime sameButWeekday = t;
    sameButWeekday.weekday = 0;
    sameButWeekday.reserved = 9;
    EXPECT_TRUE(sameButWeekday == t);
}

TEST(Calendar, TimeZoneBiasIsStandardTimeUtcMinusLocal)
{
    {
        ScopedTimeZone zone("CST-8");
        EXPECT_EQ(timeZoneBias(), -28800);
        CTime t(2024, 1, 1, 8, 0, 0);
        EXPECT_EQ(t.toUtcSeconds(), toSeconds(t) - 28800);
        CTime back;
        back.fromUtcSeconds(t.toUtcSeconds());
        EXPECT_EQ(back, t);
    }
    {
        ScopedTimeZone zone("EST5EDT");
        EXPECT_EQ(timeZoneBias(), 18000) << "daylight saving is not applied";
        CTime::disableTimeZone();
        EXPECT_EQ(timeZoneBias(), 0);
        EXPECT_EQ(CTime(2024, 7, 1, 0, 0, 0).toUtcSeconds(), toSeconds(CTime(2024, 7, 1, 0, 0, 0)));
        CTime::enableTimeZone();
    }
}

TEST(Calendar, LocalNowMatchesTheCLibrary)
{
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const CTime t = CTime::localNow();
    const CTime expected(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec);
    EXPECT_LE(std::abs(t - expected), 2);
}

TEST(TimeFormat, FormatsWithFlagsAndTheDefaultState)
{
    const CTime t(2024, 3, 5, 7, 8, 9);
    const CTime evening(2024, 11, 25, 19, 30, 0);
    const CTime midnight(2024, 11, 25, 0, 5, 0);
    struct Row
    {
        const CTime* time;
        const char* format;
        int flags;
        const char* expected;
    };
    const Row rows[] = {
        {&t, "yyyy-MM-dd HH:mm:ss", 1, "2024-03-05 07:08:09"},
        {&t, "yy-M-d h:m:s t", 5, "24-3-5 7:8:9 AM"},
        {&evening, "yy-M-d h:m:s t", 5, "24-11-25 7:30:0 PM"},
        {&midnight, "hh:mm t", 4, "12:05 AM"},
        {&t, "dd/MM/yyyy HH:mm", 1, "2024/03/05 07:08"},
        {&t, "dd/MM/yyyy HH:mm", 3, "05/03/2024 07:08"},
        {&t, "MM.dd.yyyy", 3, "03.05.2024"},
        {&t, "yyyy-MM-dd HH:mm:ss t", 1, "2024-03-05 07:08:09"},
        {&t, "MM-dd HH", 1, "03-05 07"},
        {&t, "yyyy/MM/dd", 0, "2024-03-05"},
    };
    for (const Row& row : rows) {
        char buffer[64];
        row.time->format(buffer, sizeof buffer, row.format, row.flags);
        EXPECT_STREQ(buffer, row.expected) << row.format << " flags " << row.flags;
    }
    char small[8];
    t.format(small, sizeof small, "yyyy-MM-dd HH:mm:ss", 1);
    EXPECT_STREQ(small, "2024-03");
    char buffer[CTime::formatMinimumSize];
    t.format(buffer);
    EXPECT_STREQ(buffer, "2024-03-05 07:08:09");
}

TEST(TimeFormat, FormatStringDerivesSeparatorOrderAndTwelveHours)
{
    EXPECT_EQ(CTime::getFormatString(), "yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(CTime::getDateSeparator(), '-');
    EXPECT_EQ(CTime::getDateOrder(), 0);
    EXPECT_FALSE(CTime::is12Hour());
    CTime::setFormatString("dd/MM/yyyy hh:mm:ss");
    EXPECT_EQ(CTime::getDateSeparator(), '/');
    EXPECT_TRUE(CTime::is12Hour());
    EXPECT_EQ(CTime::getDateOrder(), 2);
    char buffer[64];
    CTime(2024, 3, 5, 19, 8, 9).format(buffer, sizeof buffer, nullptr, 0);
    EXPECT_STREQ(buffer, "05/03/2024 07:08:09");
    CTime::setFormatString(std::string("MM.dd.yyyy HH:mm:ss"));
    EXPECT_EQ(CTime::getDateSeparator(), '.');
    EXPECT_EQ(CTime::getDateOrder(), 1);
    CTime::setFormatString("yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(CTime::getDateOrder(), 0);
}

TEST(TimeParse, ReadsSixNumbersInTheFormatsOrder)
{
    PrintCapture capture;
    struct Row
    {
        const char* text;
        const char* format;
        bool ok;
        const char* expected;
        const char* message;
    };
    const Row rows[] = {
        {"2024-03-05 19:08:09", "yyyy-MM-dd HH:mm:ss", true, "2024-03-05 19:08:09", nullptr},
        {"2024-03-05 07:08:09 PM", "yyyy-MM-dd hh:mm:ss", true, "2024-03-05 19:08:09", nullptr},
        {"2024-03-05 12:08:09 PM", "yyyy-MM-dd hh:mm:ss", true, "2024-03-05 12:08:09", nullptr},
        {"2024-03-05 12:08:09 AM", "yyyy-MM-dd hh:mm:ss", true, "2024-03-05 00:08:09", nullptr},
        {"05/03/2024 1:2:3", "dd/MM/yyyy HH:mm:ss", true, "2024-03-05 01:02:03", nullptr},
        {"03.05.2024 1:2:3", "MM.dd.yyyy HH:mm:ss", true, "2024-03-05 01:02:03", nullptr},
        {"2024-02-30 25:00:00", "yyyy-MM-dd HH:mm:ss", true, "2024-02-28 23:59:59", nullptr},
        {"2024-03-05", "yyyy-MM-dd HH:mm:ss", false, nullptr,
         "CTime parser input information is not enough.\n"},
        {"", "yyyy-MM-dd HH:mm:ss", false, nullptr, "CTime parser input information is not enough.\n"},
        {"2024-03-05 07:08:09", "yyyy-MM-dd hh:mm:ss", false, nullptr, "12 hours time point is unclear.\n"},
        {"2024-03-05 13:08:09 PM", "yyyy-MM-dd hh:mm:ss", false, nullptr,
         "CTime parser input hour format is not accord with real value format.\n"},
    };
    for (const Row& row : rows) {
        capture.clear();
        CTime t(2001, 1, 1, 1, 1, 1);
        EXPECT_EQ(t.parse(row.text, row.format), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(text(t), row.expected) << row.text;
            EXPECT_TRUE(capture.fragments().empty());
        } else {
            EXPECT_EQ(t.year, 0);
            EXPECT_EQ(t.month, 0);
            EXPECT_EQ(t.hour, 0);
            ASSERT_EQ(capture.fragments().size(), 1u) << row.text;
            const std::string line = capture.fragments()[0];
            EXPECT_NE(line.find(" error "), std::string::npos) << line;
            EXPECT_NE(line.find("] this:"), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - std::string(row.message).size()), row.message) << row.text;
        }
    }
}

namespace {

struct FakeClock
{
    bool accept = true;
    unsigned errorToLeave = 0;
    int calls = 0;
    CTime lastTime;
    int lastTolerance = -1;

    bool set(const CTime& time, int tolerance)
    {
        ++calls;
        lastTime = time;
        lastTolerance = tolerance;
        if (errorToLeave != 0) {
            setLastError(errorToLeave);
        }
        return accept;
    }
};

} // namespace

TEST(TimeSetting, GoesThroughTheReplaceableSetterAndReportsEachCallOnItsOwn)
{
    FakeClock fake;
    const CTime::Setter previous = CTime::setTimeSetter(CTime::Setter(&FakeClock::set, &fake));
    EXPECT_TRUE(previous == CTime::defaultTimeSetter()) << "the system clock is the setter at start";

    EXPECT_TRUE(CTime::setCurrentTime(CTime(2030, 13, 1, 0, 0, 0), 5));
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(text(fake.lastTime), "2030-12-01 00:00:00");
    EXPECT_EQ(fake.lastTolerance, 5);

    fake.accept = false;
    fake.errorToLeave = errorSetLocalTime;
    EXPECT_FALSE(CTime::setCurrentTimeChecked(CTime(2030, 1, 1, 0, 0, 0), 0));
    fake.errorToLeave = errorSetTimeHook;
    EXPECT_FALSE(CTime::setCurrentTimeChecked(CTime(2030, 1, 1, 0, 0, 0), 0));
    fake.accept = true;
    fake.errorToLeave = 0;
    EXPECT_TRUE(CTime::setCurrentTimeChecked(CTime(2030, 1, 1, 0, 0, 0), 0))
        << "a success after a failure is reported as success";
    EXPECT_EQ(fake.calls, 4);

    EXPECT_FALSE(CTime::setTimeHook(CTime::Hook()));
    EXPECT_TRUE(CTime::setTimeHook(CTime::Hook([](CTime) { return true; })));
    EXPECT_FALSE(CTime::setTimeHook(CTime::Hook()));

    const CTime::Setter mine = CTime::setTimeSetter(previous);
    EXPECT_TRUE(mine == CTime::Setter(&FakeClock::set, &fake));
}
