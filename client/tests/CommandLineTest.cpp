#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, OnlyHelpAndVersionAreAnsweredWithoutStarting)
{
    struct Case
    {
        QStringList arguments;
        bool answered;
    };
    const Case cases[] = {
        {{"Ovantis"}, false},
        {{"Ovantis", "restart"}, false},
        // The toolkit's own options go on to it.
        {{"Ovantis", "-platform", "offscreen"}, false},
        {{"Ovantis", "--version"}, true},
        {{"Ovantis", "-v"}, true},
        {{"Ovantis", "--help"}, true},
        {{"Ovantis", "-h"}, true},
        {{"Ovantis", "restart", "--help"}, true},
        // The program's own name is not an option.
        {{"--help"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandLine::AsksForAnswer(c.arguments), c.answered) << c.arguments.join(' ').toStdString();
}

TEST(CommandLine, AnswersHelpVersionAndMistakes)
{
    const CommandLine::Answer version = CommandLine::Respond({"Ovantis", "--version"}, "2.0.0");
    EXPECT_EQ(version.out, QString("Ovantis 2.0.0\n"));
    EXPECT_TRUE(version.err.isEmpty());
    EXPECT_EQ(version.exitCode, 0);

    const CommandLine::Answer help = CommandLine::Respond({"Ovantis", "--help"}, "2.0.0");
    EXPECT_TRUE(help.out.contains("--version")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("restart")) << help.out.toStdString();
    EXPECT_EQ(help.exitCode, 0);

    const CommandLine::Answer mistaken =
        CommandLine::Respond({"Ovantis", "--help", "--no-such-option"}, "2.0.0");
    EXPECT_TRUE(mistaken.out.isEmpty());
    EXPECT_TRUE(mistaken.err.contains("no-such-option")) << mistaken.err.toStdString();
    EXPECT_EQ(mistaken.exitCode, 1);
}

} // namespace
