#pragma once

#include <QString>
#include <QStringList>

// What the program answers from its command line alone: --help, --help-all,
// --version and a mistaken option print and end it before any display,
// window or single-instance probe is touched. Everything else (the restart
// helper's "restart", the toolkit's own options, the web engine's arguments
// after --webEngineArgs) goes on to the program as before.
class CommandLine
{
public:
    struct Answer
    {
        QString out; // for standard output
        QString err; // for standard error
        int exitCode = 0;
    };

    // A mistaken command line: an unknown option, or one without its value.
    static constexpr int kUsageError = 2;

    // Whether the arguments (argv[0] first) ask for an answer rather than a
    // run; a mistake is answered too. Needs no application object.
    static bool AsksForAnswer(const QStringList& arguments);
    // Whether the answer is the help with the toolkit's options (--help-all),
    // which only ShowHelpWithToolkitOptions can print.
    static bool AsksForToolkitOptions(const QStringList& arguments);
    // The help or version text; a mistaken option gets a usage line on
    // standard error and kUsageError. Needs an application object (for the
    // program's name in the usage line).
    static Answer Respond(const QStringList& arguments, const QString& version);
    // Prints the help with the toolkit's own options and ends the process
    // with 0. The toolkit lists the options of the application object that
    // exists, so that must be a QApplication.
    [[noreturn]] static void ShowHelpWithToolkitOptions(const QString& programPath);
};
