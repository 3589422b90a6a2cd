#pragma once

#include <QString>
#include <QStringList>

// The few things the program answers from its command line alone: --help and
// --version print and end it before any display, window or single-instance
// probe is touched. Everything else (the restart helper's "restart", the
// toolkit's own options) goes on to the program as before.
class CommandLine
{
public:
    struct Answer
    {
        QString out; // for standard output
        QString err; // for standard error
        int exitCode = 0;
    };

    // Whether the arguments (argv[0] first) ask for an answer rather than a run.
    static bool AsksForAnswer(const QStringList& arguments);
    // The help or version text; a mistaken option gets the usage on standard
    // error and exit code 1. Needs an application object (for the program's
    // name in the usage line).
    static Answer Respond(const QStringList& arguments, const QString& version);
};
