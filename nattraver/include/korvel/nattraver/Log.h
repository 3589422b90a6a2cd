#pragma once

namespace Korvel::NATTraver {

// Levels callers of logPrint name; other values pass the threshold like any
// number and print at trace level.
enum LogLevel
{
    logLevelError = 1,
    logLevelWarn = 2,
    logLevelInfo = 3,
    logLevelTrace = 4,
    logLevelDebug = 5,
};

// The one logging call of the NAT traversal and tunnel libraries: drops a
// message above the threshold, otherwise prints "<file:line>message" through
// the base printers (which add time, level word and thread id). Always 0.
int logPrint(const char* file, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Sets the process-wide threshold (initially 5) and returns it.
int setLogLevel(int level);
int getLogLevel();

// The part of path after its last '\' or '/'; the whole path without either.
const char* logFileBaseName(const char* path);

} // namespace Korvel::NATTraver

// Logs with the caller's file, line and function filled in.
#define KORVEL_NAT_LOG(level, ...) ::Korvel::NATTraver::logPrint(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)
