#include "platform/StartEnvironment.h"
#include "platform/EngineSwitches.h"

#include <algorithm>

#include <unistd.h>

namespace {

std::vector<QByteArray> currentEnvironment()
{
    std::vector<QByteArray> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

bool names(const QByteArray& entry, const QByteArray& name)
{
    return entry.size() > name.size() && entry.startsWith(name) && entry.at(name.size()) == '=';
}

// The variables concerned. Constants, so they are there before any static
// object is made (g_atStart below reads them while static objects are made).
constexpr const char* kNames[] = {"QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_DISABLE_SANDBOX"};
constexpr const char* kFlags = kNames[0];
constexpr const char* kSandboxSwitch = kNames[1];

// Taken while the process's static objects are made, before main: nothing has
// changed the environment yet.
const StartEnvironment g_atStart = StartEnvironment::From(currentEnvironment());

} // namespace

StartEnvironment StartEnvironment::From(const std::vector<QByteArray>& environment)
{
    StartEnvironment recorded;
    for (const char* text : kNames) {
        const QByteArray name(text);
        std::optional<QByteArray> value;
        for (const QByteArray& entry : environment) {
            // The first entry counts, as getenv reads it.
            if (names(entry, name)) {
                value = entry.mid(name.size() + 1);
                break;
            }
        }
        recorded.values.emplace_back(name, value);
    }
    return recorded;
}

const StartEnvironment& StartEnvironment::AtStart()
{
    return g_atStart;
}

std::vector<QByteArray> StartEnvironment::Apply(const std::vector<QByteArray>& environment) const
{
    std::vector<QByteArray> result;
    for (const QByteArray& entry : environment) {
        const bool recorded = std::any_of(values.begin(), values.end(),
                                          [&](const auto& value) { return names(entry, value.first); });
        if (!recorded)
            result.push_back(entry);
    }
    for (const auto& [name, value] : values) {
        if (value)
            result.push_back(name + '=' + *value);
    }
    return result;
}

std::vector<QByteArray> StartEnvironment::ForChild() const
{
    return Apply(currentEnvironment());
}

StartEnvironment StartEnvironment::WithoutSandboxOff() const
{
    StartEnvironment result = *this;
    for (auto& [name, value] : result.values) {
        if (!value)
            continue;
        if (name == kSandboxSwitch) {
            value.reset();
        } else if (name == kFlags) {
            // The engine takes "--no-sandbox" in its flags as it takes the
            // variable; the other flags (the user's proxy, language) stay.
            const QByteArray kept = EngineSwitches::WithoutSandboxOff(*value);
            if (kept != *value)
                value = kept.isEmpty() ? std::nullopt : std::optional<QByteArray>(kept);
        }
    }
    return result;
}
