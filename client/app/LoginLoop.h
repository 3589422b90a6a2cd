#pragma once

#include <QString>

#include <functional>

// The program's outer control flow, one login pass after another, apart from
// the objects it drives so that its order can be checked on its own.
class LoginLoop
{
public:
    struct Steps
    {
        std::function<bool()> run;       // login window, then the main window
        std::function<int()> exec;       // the event loop of one pass
        std::function<void()> stop;      // ends the main window
        std::function<QString()> logout; // the runtime value "logout"
    };

    // A copy that finds another one running starts only when it is the
    // restart after a logout (first argument exactly "restart").
    static bool RefusesStart(bool anotherRunning, const QString& firstArgument);

    // Runs passes until one ends without the request "1" to log in again;
    // returns how many ran.
    static int Run(const Steps& steps);
};
