#include "app/LoginLoop.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(LoginLoop, RefusesASecondCopyUnlessItIsTheRestart)
{
    struct Case
    {
        bool running;
        const char* argument; // null: no argument
        bool refused;
    };
    const Case cases[] = {
        {false, nullptr, false},  {false, "x", false},     {true, nullptr, true},
        {true, "restart", false}, {true, "Restart", true}, {true, "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            LoginLoop::RefusesStart(c.running, c.argument ? QString::fromLatin1(c.argument) : QString()),
            c.refused)
            << c.running << " " << (c.argument ? c.argument : "(none)");
}

// Records the order in which the loop drives its parts.
struct Recorder
{
    QStringList calls;
    QStringList logouts;
    QList<bool> runs;

    LoginLoop::Steps Steps()
    {
        LoginLoop::Steps steps;
        steps.run = [this] {
            calls << "run";
            return runs.isEmpty() ? false : runs.takeFirst();
        };
        steps.exec = [this] {
            calls << "exec";
            return 0;
        };
        steps.stop = [this] { calls << "stop"; };
        steps.logout = [this] { return logouts.isEmpty() ? QString("0") : logouts.takeFirst(); };
        return steps;
    }
};

TEST(LoginLoop, LogsInAgainOnlyWhenAPageAsksForIt)
{
    Recorder recorder;
    recorder.runs = {true, true};
    recorder.logouts = {"1", "2"};
    EXPECT_EQ(LoginLoop::Run(recorder.Steps()), 2);
    const QStringList pass = {"run", "exec", "stop"};
    EXPECT_EQ(recorder.calls, pass + pass);
}

TEST(LoginLoop, AFailedLoginRunsNoEventLoop)
{
    Recorder recorder;
    recorder.runs = {false};
    recorder.logouts = {"0"};
    EXPECT_EQ(LoginLoop::Run(recorder.Steps()), 1);
    EXPECT_EQ(recorder.calls, QStringList({"run", "stop"}));
}

} // namespace
