#pragma once

namespace Korvel::Infra {

class CTime;

// A component's name, version numbers and build date, as it reports itself.
class CModuleVersion
{
public:
    // buildText: decimal digits, or "$Word: 45"-style text (0 when no number
    // follows); buildDate: the compiler's __DATE__ form "Jun 21 2016".
    CModuleVersion(const char* name, int major, int minor, int revision, const char* buildText,
                   const char* buildDate);

    // Prints "[*] name major.minor.revision.build Built in year/month/day [*]" at info level.
    void print() const;

    char name[32];
    int majorVersion;
    int minorVersion;
    int revision;
    int buildNumber;
    int year;
    int month;
    int day;
};

// Parses a __DATE__-form date into the process-wide application build date.
void setAppBuildDate(const char* buildDate);
// That date (2000-01-01 00:00:00 until set).
CTime getAppBuildDate();

} // namespace Korvel::Infra
