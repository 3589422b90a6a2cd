#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

const char* const kProgramName = "Ovantis";

} // namespace

bool CommandLine::AsksForAnswer(const QStringList& arguments)
{
    static const QStringList answered = {QStringLiteral("-h"), QStringLiteral("--help"),
                                         QStringLiteral("-?"), QStringLiteral("--help-all"),
                                         QStringLiteral("-v"), QStringLiteral("--version")};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (answered.contains(arguments.at(i)))
            return true;
    }
    return false;
}

CommandLine::Answer CommandLine::Respond(const QStringList& arguments, const QString& version)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Desktop client of the camera service: its pages, cameras and messages."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("restart"),
                                 QStringLiteral("Start beside a copy that is ending (after a logout)."),
                                 QStringLiteral("[restart]"));
    Answer answer;
    const bool parsed = parser.parse(arguments);
    if (parsed && parser.isSet(versionOption) && !parser.isSet(help)) {
        answer.out = QStringLiteral("%1 %2\n").arg(QLatin1String(kProgramName), version);
    } else if (parsed) {
        answer.out = parser.helpText();
    } else {
        answer.err = parser.errorText() + QLatin1Char('\n') + parser.helpText();
        answer.exitCode = 1;
    }
    return answer;
}
