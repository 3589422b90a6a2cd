#include "korvel/infra/ModuleVersion.h"
#include "korvel/infra/Print.h"
#include "korvel/infra/Time.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Korvel::Infra {

namespace {

// Reads the compiler's date form "Jun 21 2016" (g++ pads the day: "Jun  1 2016").
void parseBuildDate(const char* date, int& year, int& month, int& day)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    year = 0;
    day = 0;
    month = 13;
    if (date == nullptr || std::strlen(date) < 3) {
        return;
    }
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(date, months[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    std::sscanf(date + 3, "%d %d", &day, &year);
}

struct AppBuildDate
{
    std::mutex lock;
    CTime date{2000, 1, 1, 0, 0, 0};
};

AppBuildDate& appBuildDate()
{
    static AppBuildDate* const record = new AppBuildDate;
    return *record;
}

} // namespace

CModuleVersion::CModuleVersion(const char* moduleName, int major, int minor, int rev, const char* buildText,
                               const char* buildDate)
    : majorVersion(major), minorVersion(minor), revision(rev), buildNumber(0)
{
    std::memset(name, 0, sizeof name);
    if (moduleName != nullptr) {
        std::strncpy(name, moduleName, sizeof name - 1);
    }
    if (buildText != nullptr) {
        if (std::isdigit(static_cast<unsigned char>(buildText[0]))) {
            buildNumber = static_cast<int>(std::strtol(buildText, nullptr, 10));
        } else if (std::sscanf(buildText, "%*[$a-zA-Z:]%d", &buildNumber) != 1) {
            buildNumber = 0;
        }
    }
    parseBuildDate(buildDate, year, month, day);
}

void CModuleVersion::print() const
{
    printInfo("[*] %s %d.%d.%d.%d Built in %d/%2d/%2d [*]\n", name, majorVersion, minorVersion, revision,
              buildNumber, year, month, day);
}

void setAppBuildDate(const char* buildDate)
{
    int year = 0;
    int month = 0;
    int day = 0;
    parseBuildDate(buildDate, year, month, day);
    AppBuildDate& record = appBuildDate();
    std::lock_guard<std::mutex> guard(record.lock);
    record.date.year = year;
    record.date.month = month;
    record.date.day = day;
}

CTime getAppBuildDate()
{
    AppBuildDate& record = appBuildDate();
    std::lock_guard<std::mutex> guard(record.lock);
    return record.date;
}

} // namespace Korvel::Infra
