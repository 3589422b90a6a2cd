#pragma once

#include <QByteArray>

#include <optional>
#include <utility>
#include <vector>

// The program changes a few of its own environment variables for its own web
// engine: the engine's switches (the page language, the background switches)
// and, for runs as root, the switch that turns the engine's sandbox off. A
// program it starts (the desktop's opener, and through it the user's browser,
// which may run on the same engine; the helpers) gets those variables as the
// program itself was started with them, less any sandbox-off switch for the
// opener, and the rest of the environment as it is.
class StartEnvironment
{
public:
    // Their values in `environment` ("NAME=value" entries, as environ holds
    // them).
    static StartEnvironment From(const std::vector<QByteArray>& environment);
    // Their values when this process started, taken before main runs.
    static const StartEnvironment& AtStart();

    // `environment` with the variables concerned as they are here: set to
    // the value recorded, or left out where they were not set.
    std::vector<QByteArray> Apply(const std::vector<QByteArray>& environment) const;
    // This process's environment now, through Apply.
    std::vector<QByteArray> ForChild() const;
    // The same record without a switch that turns a sandbox off, in either
    // form: no QTWEBENGINE_DISABLE_SANDBOX, and QTWEBENGINE_CHROMIUM_FLAGS
    // without the engine's sandbox-off switches (EngineSwitches), left out
    // where nothing else was in it. For the desktop's opener, whose browser
    // keeps its own sandbox whatever this program was started with (the
    // helpers start this program again, which needs them as root).
    StartEnvironment WithoutSandboxOff() const;

private:
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> values;
};
