#include "korvel/nattraver/Log.h"

#include "korvel/infra/Print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Korvel::NATTraver {

namespace {

std::atomic<int> g_logLevel{5};

constexpr int kMessageBufferSize = 10240;

using Printer = int (*)(const char* format, ...);

// Levels 1 to 5 have a printer each; any other level prints as trace.
Printer printerFor(int level)
{
    static const Printer printers[] = {Infra::printError, Infra::printWarn, Infra::printInfo, Infra::printTrace,
                                       Infra::printDebug};
    if (level >= logLevelError && level <= logLevelDebug) {
        return printers[level - logLevelError];
    }
    return Infra::printTrace;
}

} // namespace

int logPrint(const char* file, int line, const char* /*function*/, int level, const char* format, ...)
{
    if (level > g_logLevel.load(std::memory_order_relaxed)) {
        return 0;
    }

    // One buffer per thread: every library thread logs, and a shared buffer
    // would let one thread's text overwrite another's before it is printed.
    thread_local char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    printerFor(level)("<%s:%d>%s", logFileBaseName(file), line, message);
    std::fflush(stdout);
    return 0;
}

int setLogLevel(int level)
{
    g_logLevel.store(level, std::memory_order_relaxed);
    return level;
}

int getLogLevel()
{
    return g_logLevel.load(std::memory_order_relaxed);
}

const char* logFileBaseName(const char* path)
{
    if (path == nullptr) {
        return "";
    }
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

} // namespace Korvel::NATTraver
