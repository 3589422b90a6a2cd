#include "platform/StartEnvironment.h"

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

// Taken while the process's static objects are made, before main: nothing has
// changed the environment yet.
const StartEnvironment g_atStart = StartEnvironment::Capture();

// Plain text: g_atStart reads Names() while static objects are still being made.
constexpr char kSandboxSwitch[] = "QTWEBENGINE_DISABLE_SANDBOX";

} // namespace

const std::vector<QByteArray>& StartEnvironment::Names()
{
    static const std::vector<QByteArray> names = {
        QByteArrayLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
        QByteArray(kSandboxSwitch),
    };
    return names;
}

StartEnvironment StartEnvironment::From(const std::vector<QByteArray>& environment)
{
    StartEnvironment recorded;
    for (const QByteArray& name : Names()) {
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

StartEnvironment StartEnvironment::Capture()
{
    return From(currentEnvironment());
}

const StartEnvironment& StartEnvironment::AtStart()
{
    return g_atStart;
}

std::vector<QByteArray> StartEnvironment::Apply(const std::vector<QByteArray>& environment) const
{
    std::vector<QByteArray> result;
    for (const QByteArray& entry : environment) {
        bool recorded = false;
        for (const auto& value : values)
            recorded = recorded || names(entry, value.first);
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

StartEnvironment StartEnvironment::WithoutSandboxSwitch() const
{
    StartEnvironment result = *this;
    for (auto& [name, value] : result.values) {
        if (name == kSandboxSwitch)
            value.reset();
    }
    return result;
}
