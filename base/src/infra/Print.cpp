#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"
#include "korvel/infra/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Korvel::Infra {

namespace {

const int fragmentSize = 8192; // a fragment holds at most 8191 characters

struct LevelInfo
{
    const char* printerWord; // the level's own printer
    const char* tableWord;   // printLeveled and printLocated
    unsigned short colour;
};

const LevelInfo levels[7] = {
    {"", "", 0},
    {"fatal ", "fatal ", 5},
    {"error ", "error ", 4},
    {"warn  ", "warn ", 6},
    {"info  ", "info ", 2},
    {"trace ", "trace ", 7},
    {"debug ", "debug ", 3},
};

constinit std::atomic<int> printLevel{printLevelWarn};

// The shared print state. One lock serialises the prefix decision, the
// output, the line end and the log file, and every change of the hook, the
// procs and the log file, so two threads never write or empty the file at once
// and no printer reads a hook that another thread is replacing.
struct PrintState
{
    std::recursive_mutex lock;
    bool atLineStart = true;
    bool colourRestored = true;
    PrintOptions options;
    bool versionSwitch = false;
    bool functionSwitch = false;
    bool threadSwitch = true;
    bool timeSwitch = true;
    int moduleMode = 2;
    bool moduleFilter = false;
    std::map<std::string, bool> modules;
    std::string logPath;
    long long logLimit = 0; // <= 0: no limit
    FILE* logFile = nullptr;
    long long logBytes = 0;
    bool logSizeKnown = false;
    PrintProc hook;
    std::vector<PrintProc> procs;
    bool terminal = isatty(STDOUT_FILENO) == 1;
};

PrintState& state()
{
    // Never destroyed: threads that live until the process ends keep printing.
    static PrintState* const instance = new PrintState;
    return *instance;
}

// Appends with a bounded write; notes when the text did not fit.
class Fragment
{
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        addv(format, args);
        va_end(args);
    }

    void addv(const char* format, va_list args)
    {
        const int room = fragmentSize - 1 - m_length;
        if (room <= 0) {
            m_cut = m_cut || (format[0] != '\0');
            return;
        }
        const int n = std::vsnprintf(m_text + m_length, static_cast<size_t>(room) + 1, format, args);
        if (n < 0) {
            return;
        }
        if (n > room) {
            m_cut = true;
            m_length += room;
        } else {
            m_length += n;
        }
    }

    const char* text() const { return m_text; }
    int length() const { return m_length; }
    bool cut() const { return m_cut; }

private:
    char m_text[fragmentSize] = "";
    int m_length = 0;
    bool m_cut = false;
};

struct PrefixParts
{
    unsigned short colour;
    const char* word;
    const char* module;
    const char* version;  // null: no "[ver:%s] "
    const char* file;     // null: no file element
    const char* function; // null: no function element
    int line;             // <= 0: no line element
};

// Steps 2 to 7 of printing one fragment; the caller has passed the level test.
int printFragment(const PrefixParts& parts, const char* format, va_list args)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    Fragment fragment;
    if (s.atLineStart) {
        if (!s.options.colorOff) {
            setConsoleColor(parts.colour);
            s.colourRestored = false;
        }
        if (!s.options.timeOff) {
            const CTime now = CTime::localNow();
            fragment.add("%02d:%02d:%02d|", now.hour, now.minute, now.second);
        }
        if (!s.options.moduleOff) {
            fragment.add("[%s] ", parts.module != nullptr ? parts.module : "");
        }
        if (parts.version != nullptr) {
            fragment.add("[ver:%s] ", parts.version);
        }
        if (!s.options.levelOff) {
            fragment.add("%s", parts.word);
        }
        if (parts.line > 0 && parts.file != nullptr) {
            fragment.add("%s ", parts.file);
        }
        if (parts.function != nullptr) {
            fragment.add("%s ", parts.function);
        }
        if (parts.line > 0) {
            fragment.add("%d ", parts.line);
        }
        if (s.threadSwitch) {
            fragment.add("tid:%d ", currentThreadId());
        }
    }
    fragment.addv(format, args);
    emitLogText(0, fragment.text());
    const int length = fragment.length();
    if ((length > 0 && fragment.text()[length - 1] == '\n') || fragment.cut()) {
        s.atLineStart = true;
        if (!s.options.colorOff || !s.colourRestored) {
            restoreConsoleColor();
            s.colourRestored = true;
        }
    } else {
        s.atLineStart = false;
    }
    appendLogFile(fragment.text(), length);
    return length;
}

int printAtLevel(int level, const char* format, va_list args)
{
    if (printLevel.load(std::memory_order_relaxed) < level) {
        return 0;
    }
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    const PrefixParts parts{levels[level].colour,
                            levels[level].printerWord,
                            "",
                            s.versionSwitch ? "" : nullptr,
                            nullptr,
                            s.functionSwitch ? "" : nullptr,
                            0};
    return printFragment(parts, format, args);
}

const char* ansiColour(unsigned short attributes)
{
    switch (attributes) {
    case 5:
        return "\033[35m";
    case 4:
        return "\033[31m";
    case 6:
        return "\033[33m";
    case 2:
        return "\033[32m";
    case 7:
        return "\033[37m";
    case 3:
        return "\033[36m";
    default:
        return "\033[0m";
    }
}

// Colour codes go to a terminal only, and only while standard output is the
// destination: the hook, the procs and the log file get the text alone.
bool colourToStdout()
{
    PrintState& s = state();
    return s.terminal && s.hook.empty();
}

bool isOn(const char* value)
{
    return value != nullptr && strcasecmp(value, "on") == 0;
}

void printUsage()
{
    static const char* const lines[] = {
        "logfilter command usage:\n",
        "logfilter -loglevel [levelnum](0-no printlevel, 1-fatal, 2-error, 3-warn, 4-info, 5-trace, "
        "6-debug): set "
        "log level\n",
        "logfilter -logmodule [modulename] [on/off] #turn module's log on/off\n",
        "logfilter -logmodule [on/off] #turn ALL module's log on/off\n",
        "logfilter -logtime [on/off] #turn log's time on/off\n",
        "logfilter -logthread [on/off] #turn log's thread on/off\n",
        "logfilter -logversion [on/off] #turn module svn version on/off\n",
        "logfilter -logpath [logpath/] #logger module's log to logpath or cancel logger(by set path to )\n",
        "logfiter -logsize [logsize] #log file max size limited to logsize Kbytes\n",
    };
    for (const char* line : lines) {
        std::fputs(line, stdout);
    }
    std::fflush(stdout);
}

} // namespace

#define KORVEL_LEVEL_PRINTER(name, level)                                                                    \
    int name(const char* format, ...)                                                                        \
    {                                                                                                        \
        if (printLevel.load(std::memory_order_relaxed) < (level)) {                                          \
            return 0;                                                                                        \
        }                                                                                                    \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        const int n = printAtLevel((level), format, args);                                                   \
        va_end(args);                                                                                        \
        return n;                                                                                            \
    }

KORVEL_LEVEL_PRINTER(printFatal, printLevelFatal)
KORVEL_LEVEL_PRINTER(printError, printLevelError)
KORVEL_LEVEL_PRINTER(printWarn, printLevelWarn)
KORVEL_LEVEL_PRINTER(printInfo, printLevelInfo)
KORVEL_LEVEL_PRINTER(printTrace, printLevelTrace)
KORVEL_LEVEL_PRINTER(printDebug, printLevelDebug)

#undef KORVEL_LEVEL_PRINTER

int printLeveled(int level, const char* module, const char* format, ...)
{
    if (level < printLevelFatal || level > printLevelDebug ||
        printLevel.load(std::memory_order_relaxed) < level) {
        return 0;
    }
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    const PrefixParts parts{levels[level].colour,
                            levels[level].tableWord,
                            module,
                            s.versionSwitch ? "" : nullptr,
                            nullptr,
                            s.functionSwitch ? "" : nullptr,
                            0};
    va_list args;
    va_start(args, format);
    const int n = printFragment(parts, format, args);
    va_end(args);
    return n;
}

int printLocated(int level, const char* module, const char* file, const char* function, int line,
                 const char* version, const char* format, ...)
{
    // The level indexes the level table: anything outside it prints nothing.
    if (level < printLevelNone || level > printLevelDebug ||
        printLevel.load(std::memory_order_relaxed) < level) {
        return 0;
    }
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.moduleMode == 0) {
        return 0;
    }
    if (!s.timeSwitch) {
        s.options.timeOff = true;
    }
    if (s.moduleMode == 1 && s.moduleFilter && module != nullptr) {
        auto it = s.modules.find(module);
        if (it != s.modules.end() && !it->second) {
            return 0;
        }
    }
    const char* base = file != nullptr ? file : "";
    if (const char* slash = std::strrchr(base, '\\')) {
        base = slash + 1;
    }
    const PrefixParts parts{levels[level].colour,
                            levels[level].tableWord,
                            module,
                            s.versionSwitch ? (version != nullptr ? version : "") : "",
                            base,
                            s.functionSwitch ? (function != nullptr ? function : "") : nullptr,
                            line};
    va_list args;
    va_start(args, format);
    const int n = printFragment(parts, format, args);
    va_end(args);
    return n;
}

void printHexDump(const unsigned char* data, int length)
{
    if (data == nullptr || length <= 0 || printLevel.load(std::memory_order_relaxed) < printLevelTrace) {
        return;
    }
    // One row at a time under the print lock, so rows of two dumps never mix.
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    for (int offset = 0; offset < length; offset += 16) {
        const int count = std::min(16, length - offset);
        printTrace("%p: ", static_cast<const void*>(data + offset));
        for (int i = 0; i < 16; ++i) {
            if (i < count) {
                printTrace("%02x ", data[offset + i]);
            } else {
                printTrace("   ");
            }
        }
        printTrace("  ");
        for (int i = 0; i < count; ++i) {
            const unsigned char c = data[offset + i];
            printTrace("%c", c >= 32 && c <= 122 ? c : '.');
        }
        printTrace("\n");
        if (offset % 512 == 0) {
            printTrace("\n");
        }
    }
}

int setPrintLevel(int level)
{
    printLevel.store(level);
    return level;
}

int getPrintLevel()
{
    return printLevel.load();
}

void setPrintOptions(PrintOptions options)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.options = options;
}

int setPrintHook(const PrintProc& hook)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.hook = hook;
    return 0;
}

bool attachPrintProc(const PrintProc& proc)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (std::find(s.procs.begin(), s.procs.end(), proc) != s.procs.end()) {
        return false;
    }
    s.procs.push_back(proc);
    return true;
}

bool detachPrintProc(const PrintProc& proc)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    auto it = std::find(s.procs.begin(), s.procs.end(), proc);
    if (it == s.procs.end()) {
        return false;
    }
    s.procs.erase(it);
    return true;
}

void logfilter(int count, const char* const* args)
{
    if (count <= 0 || args == nullptr || (count == 1 && std::strcmp(args[0], "-h") == 0)) {
        printUsage();
        return;
    }
    const std::string option = args[0] != nullptr ? args[0] : "";
    const char* value = count > 1 ? args[1] : nullptr;
    if (value == nullptr) {
        return;
    }
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (option == "-loglevel") {
        setPrintLevel(std::atoi(value));
    } else if (option == "-logmodule") {
        if (count > 2) {
            s.modules[value] = isOn(args[2]);
            s.moduleFilter = true;
            s.moduleMode = 1;
        } else {
            s.moduleMode = strcasecmp(value, "off") == 0 ? 0 : 2;
        }
    } else if (option == "-logtime") {
        s.timeSwitch = isOn(value);
    } else if (option == "-logthread") {
        s.threadSwitch = isOn(value);
    } else if (option == "-logversion") {
        s.versionSwitch = isOn(value);
    } else if (option == "-logfunction") {
        s.functionSwitch = isOn(value);
    } else if (option == "-logpath") {
        // A new path means a new file: the open one is closed and the new
        // file's own size is counted, so it is not emptied for the old one's.
        if (s.logPath != value) {
            if (s.logFile != nullptr) {
                std::fclose(s.logFile);
                s.logFile = nullptr;
            }
            s.logSizeKnown = false;
        }
        s.logPath = value;
    } else if (option == "-logsize") {
        const long long limit = std::atoll(value) * 1024;
        s.logLimit = limit > 0 ? limit : 0;
    }
}

int closeLogFile()
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.logFile == nullptr) {
        return 0;
    }
    const int result = std::fclose(s.logFile);
    s.logFile = nullptr;
    return result;
}

int formatModuleTag(const char* name, char* buffer, unsigned max)
{
    if (buffer == nullptr) {
        return 0;
    }
    const char* text = name != nullptr ? name : "";
    const size_t length = std::min<size_t>(std::strlen(text), max);
    buffer[0] = '[';
    std::memcpy(buffer + 1, text, length);
    buffer[length + 1] = ']';
    buffer[length + 2] = ' ';
    return static_cast<int>(length + 3);
}

void emitLogText(int /*level*/, const char* text)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.hook.empty()) {
        s.hook(text);
    } else {
        std::fputs(text, stdout);
        // A finished line goes out at once, so that the last lines before a
        // crash or an abort are not lost in the buffer.
        const size_t length = std::strlen(text);
        if (length > 0 && text[length - 1] == '\n') {
            std::fflush(stdout);
        }
    }
    if (s.procs.empty()) {
        return;
    }
    // A proc may attach or detach procs (itself too) while it runs: the call
    // goes through the list as it was when the fragment came.
    const std::vector<PrintProc> procs = s.procs;
    for (const PrintProc& proc : procs) {
        proc(text);
    }
}

int appendLogFile(const char* data, int length)
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.logPath.empty()) {
        return 0;
    }
    if (!s.logSizeKnown) {
        struct stat info
        {
        };
        s.logBytes = ::stat(s.logPath.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
        s.logSizeKnown = true;
    }
    // "e": close-on-exec, so that the programs this process starts do not
    // inherit the log file.
    if (s.logFile == nullptr) {
        s.logFile = std::fopen(s.logPath.c_str(), "a+e");
        if (s.logFile == nullptr) {
            std::perror("fopen:");
            return -1;
        }
    }
    // Without a limit the file keeps every fragment.
    if (s.logLimit > 0 && s.logBytes >= s.logLimit) {
        std::fclose(s.logFile);
        s.logFile = std::fopen(s.logPath.c_str(), "w+e");
        if (s.logFile == nullptr) {
            std::perror("fopen:");
            return -1;
        }
        s.logBytes = 0;
    }
    if (data != nullptr && length > 0) {
        s.logBytes += static_cast<long long>(std::fwrite(data, 1, static_cast<size_t>(length), s.logFile));
    }
    std::fflush(s.logFile);
    return 0;
}

void setConsoleColor(unsigned short attributes)
{
    if (!colourToStdout()) {
        return;
    }
    std::fflush(stdout);
    std::fputs(ansiColour(attributes), stdout);
}

void restoreConsoleColor()
{
    if (!colourToStdout()) {
        return;
    }
    std::fflush(stdout);
    std::fputs("\033[0m", stdout);
}

void resetPrintLine()
{
    PrintState& s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.atLineStart = true;
    s.colourRestored = true;
}

} // namespace Korvel::Infra
