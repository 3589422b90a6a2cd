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
        // The toolkit's options, spelt as it takes them, with their values.
        {{"Ovantis", "-style", "fusion", "restart"}, false},
        {{"Ovantis", "--platform=offscreen", "-reverse"}, false},
        {{"Ovantis", "-qmljsdebugger=port:3768"}, false},
        {{"Ovantis", "-display", ":1", "-name", "cameras"}, false},
        // What follows --webEngineArgs is the web engine's, which takes its
        // mark in any case.
        {{"Ovantis", "--webEngineArgs", "--remote-debugging-port=9222"}, false},
        {{"Ovantis", "--webengineargs", "--remote-debugging-port=9222"}, false},
        {{"Ovantis", "--WEBENGINEARGS", "--remote-debugging-port=9222"}, false},
        {{"Ovantis", "restart", "--WebEngineARGS", "--no-such-option", "-x"}, false},
        // What comes before the mark is still the program's.
        {{"Ovantis", "--no-such-option", "--webengineargs", "--remote-debugging-port=9222"}, true},
        {{"Ovantis", "--help", "--WEBENGINEARGS", "--remote-debugging-port=9222"}, true},
        // Mistakes are answered before any display is touched.
        {{"Ovantis", "--no-such-option"}, true},
        {{"Ovantis", "-x"}, true},
        {{"Ovantis", "restart", "-platform"}, true},
        {{"Ovantis", "--help-all"}, true},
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

    const CommandLine::Answer styled = CommandLine::Respond({"Ovantis", "-style", "fusion", "-h"}, "2.0.0");
    EXPECT_EQ(styled.out, help.out);
    EXPECT_EQ(styled.exitCode, 0);

    for (const QStringList& arguments : {QStringList{"Ovantis", "--help", "--no-such-option"},
                                         QStringList{"Ovantis", "--no-such-option", "restart"}}) {
        const CommandLine::Answer mistaken = CommandLine::Respond(arguments, "2.0.0");
        EXPECT_TRUE(mistaken.out.isEmpty());
        EXPECT_TRUE(mistaken.err.contains("no-such-option")) << mistaken.err.toStdString();
        EXPECT_TRUE(mistaken.err.contains("\nUsage: ")) << mistaken.err.toStdString();
        EXPECT_EQ(mistaken.exitCode, 2);
    }
}

TEST(CommandLine, OnlyHelpAllAsksForTheToolkitsOptions)
{
    EXPECT_TRUE(CommandLine::AsksForToolkitOptions({"Ovantis", "--help-all"}));
    EXPECT_TRUE(CommandLine::AsksForToolkitOptions({"Ovantis", "-platform", "xcb", "--help-all"}));
    EXPECT_FALSE(CommandLine::AsksForToolkitOptions({"Ovantis", "--help"}));
    EXPECT_FALSE(CommandLine::AsksForToolkitOptions({"Ovantis", "--help-all", "--no-such-option"}));
}

} // namespace
