#include "app/CommandLine.h"
#include "app/ProgramIdentity.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdlib>

namespace {

// Everything after this argument belongs to the web engine, which reads it
// from the application's arguments itself.
const char* const kWebEngineArguments = "--webEngineArgs";

// The options the toolkit takes from the command line of a widget program on
// X11 (its application objects and the xcb platform): they are no mistake and
// stay on the command line for it. Their help text is the toolkit's own
// (--help-all); here they are only recognised.
const char* const kToolkitOptionsWithValue[] = {"platform",
                                                "platformpluginpath",
                                                "platformtheme",
                                                "plugin",
                                                "qwindowgeometry",
                                                "qwindowicon",
                                                "qwindowtitle",
                                                "geometry",
                                                "icon",
                                                "title",
                                                "session",
                                                "style",
                                                "stylesheet",
                                                "display",
                                                "name",
                                                "visual",
                                                "qmljsdebugger"};
const char* const kToolkitSwitches[] = {"reverse", "testability", "widgetcount", "nograb", "dograb"};

struct Parser
{
    QCommandLineParser parser;
    QCommandLineOption help;
    QCommandLineOption version;
    bool parsed = false;

    explicit Parser(const QStringList& arguments)
        : help(parser.addHelpOption()), version(parser.addVersionOption())
    {
        parser.setApplicationDescription(
            QStringLiteral("Desktop client of the camera service: its pages, cameras and messages."));
        parser.addPositionalArgument(QStringLiteral("restart"),
                                     QStringLiteral("Start beside a copy that is ending (after a logout)."),
                                     QStringLiteral("[restart]"));
        // The toolkit spells its options with one dash ("-platform xcb").
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        for (const char* name : kToolkitOptionsWithValue)
            addToolkitOption(
                QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
        for (const char* name : kToolkitSwitches)
            addToolkitOption(QCommandLineOption(QString::fromLatin1(name)));
        QStringList ours;
        for (const QString& argument : arguments) {
            // The engine looks for its mark in any case.
            if (!ours.isEmpty() &&
                argument.compare(QLatin1String(kWebEngineArguments), Qt::CaseInsensitive) == 0)
                break;
            ours << argument;
        }
        parsed = parser.parse(ours);
    }

    void addToolkitOption(QCommandLineOption option)
    {
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    bool wantsToolkitOptions() const { return parsed && parser.isSet(QStringLiteral("help-all")); }
    bool wantsHelp() const { return parsed && (parser.isSet(help) || wantsToolkitOptions()); }
};

} // namespace

bool CommandLine::AsksForAnswer(const QStringList& arguments)
{
    const Parser line(arguments);
    return !line.parsed || line.wantsHelp() || line.parser.isSet(line.version);
}

bool CommandLine::AsksForToolkitOptions(const QStringList& arguments)
{
    return Parser(arguments).wantsToolkitOptions();
}

CommandLine::Answer CommandLine::Respond(const QStringList& arguments, const QString& version)
{
    const Parser line(arguments);
    Answer answer;
    if (!line.parsed) {
        // The usage line alone: a mistake should not scroll out of sight
        // under the whole help.
        const QString usage = line.parser.helpText().section(QLatin1Char('\n'), 0, 0);
        answer.err = QStringLiteral("%1\n%2\nSee --help for the options, --help-all for the toolkit's too.\n")
                         .arg(line.parser.errorText(), usage);
        answer.exitCode = kUsageError;
    } else if (line.parser.isSet(line.version) && !line.wantsHelp()) {
        answer.out = QStringLiteral("%1 %2\n").arg(QLatin1String(ProgramIdentity::kApplicationName), version);
    } else {
        answer.out = line.parser.helpText();
    }
    return answer;
}

void CommandLine::ShowHelpWithToolkitOptions(const QString& programPath)
{
    // The parser prints the toolkit's section only on its own way out.
    Parser line({programPath, QStringLiteral("--help-all")});
    line.parser.process(QStringList{programPath, QStringLiteral("--help-all")});
    std::exit(0);
}
