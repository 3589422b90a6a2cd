#pragma once

#include "korvel/infra/Function.h"

namespace Korvel::Infra {

// Print levels; a printer of level L prints while the print level is >= L.
enum PrintLevel
{
    printLevelNone = 0,
    printLevelFatal = 1,
    printLevelError = 2,
    printLevelWarn = 3,
    printLevelInfo = 4,
    printLevelTrace = 5,
    printLevelDebug = 6,
};

// Receives every printed fragment (prefix included).
using PrintProc = TFunction1<void, const char*>;

// Switches prefix elements off, as a whole.
struct PrintOptions
{
    bool timeOff = false;
    bool colorOff = false;
    bool moduleOff = false;
    bool levelOff = false;
    int reserved[4] = {0, 0, 0, 0};
};

// One fragment each; a fragment that starts a line gets the prefix
// "HH:MM:SS|[] word  tid:N ". Result: characters printed, 0 when filtered.
int printFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int printDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Level 1..6 given at run time, with a module name; other levels print nothing.
int printLeveled(int level, const char* module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Level 0..6 with module, file, function, line and version filters and prefix.
int printLocated(int level, const char* module, const char* file, const char* function, int line,
                 const char* version, const char* format, ...) __attribute__((format(printf, 7, 8)));
// Trace-level dump, 16 bytes a line; reads no byte at or past length.
void printHexDump(const unsigned char* data, int length);

// Stores the print level (any value) and returns it.
int setPrintLevel(int level);
int getPrintLevel();
void setPrintOptions(PrintOptions options);
// Replaces the standard output by the hook; an empty hook restores it. Returns 0.
int setPrintHook(const PrintProc& hook);
// Adds a proc that sees every fragment; false when an equal one is attached.
bool attachPrintProc(const PrintProc& proc);
// Removes the first equal proc; false when there is none.
bool detachPrintProc(const PrintProc& proc);
// One logfilter command: args[0] the option, then its values; "-h" or no
// argument prints the usage text.
void logfilter(int count, const char* const* args);
// Closes the log file (the close's result, 0 when none was open).
int closeLogFile();
// Writes "[" + at most max characters of name + "] " (no terminator); returns the count.
int formatModuleTag(const char* name, char* buffer, unsigned max);

// Inside the module, offered for completeness.
void emitLogText(int level, const char* text);
int appendLogFile(const char* data, int length);
void setConsoleColor(unsigned short attributes);
void restoreConsoleColor();
// Forgets that a line is open (the next fragment gets a prefix). For tests.
void resetPrintLine();

} // namespace Korvel::Infra
