#include "app/StartChecks.h"

#include <gtest/gtest.h>

namespace {

StartChecks::Environment As(unsigned user, bool sandboxOffSet, const char* flags)
{
    StartChecks::Environment environment;
    environment.effectiveUser = user;
    environment.sandboxOffSet = sandboxOffSet;
    environment.chromiumFlags = flags;
    return environment;
}

} // namespace

TEST(StartChecks, RootIsRefusedOnlyWhileTheWebEnginesSandboxIsOn)
{
    const struct
    {
        StartChecks::Environment environment;
        bool refused;
    } cases[] = {
        {As(0, false, ""), true},
        {As(0, false, "--disable-gpu"), true},
        // Only the whole switch turns the sandbox off.
        {As(0, false, "--no-sandboxing --disable-gpu"), true},
        {As(0, true, ""), false},
        {As(0, false, "--disable-gpu --no-sandbox"), false},
        {As(0, false, "--no-sandbox"), false},
        // Every form the engine reads in its flags, and none it does not.
        {As(0, false, "-no-sandbox"), false},
        {As(0, false, "--no-sandbox=1"), false},
        {As(0, false, "--disable-gpu  \"--no-sandbox\""), false},
        {As(0, false, "--NO-SANDBOX"), true},
        {As(0, false, "--user-agent=\"x --no-sandbox\""), true},
        {As(0, false, "-- --no-sandbox"), true},
        {As(1000, false, ""), false},
        {As(1000, true, "--no-sandbox"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StartChecks::RefusesRoot(c.environment), c.refused)
            << "user " << c.environment.effectiveUser << ", sandbox off set " << c.environment.sandboxOffSet
            << ", flags '" << c.environment.chromiumFlags.constData() << "'";
    }
    EXPECT_TRUE(StartChecks::RootMessage().contains("does not run as root"));
}

TEST(StartChecks, ABoxIsShownOnlyWhereThePlatformHasADisplayToShowItOn)
{
    const struct
    {
        const char* platform;
        const char* display;
        const char* wayland;
        bool box;
    } cases[] = {
        {"", "", "", false},
        {"", ":0", "", true},
        {"", "", "wayland-0", true},
        {"xcb", "", "wayland-0", false},
        {"xcb", ":3", "", true},
        {"xcb;offscreen", ":3", "", true},
        {"offscreen", ":3", "", false},
        {"offscreen:fontengine=freetype", ":3", "", false},
        {"minimal", ":3", "wayland-0", false},
        {"wayland", ":3", "", false},
        {"wayland-egl", "", "wayland-0", true},
        {"linuxfb", "", "", true},
    };
    for (const auto& c : cases) {
        StartChecks::Environment environment;
        environment.platform = c.platform;
        environment.display = c.display;
        environment.waylandDisplay = c.wayland;
        EXPECT_EQ(StartChecks::CanShowBox(environment), c.box)
            << "platform '" << c.platform << "', DISPLAY '" << c.display << "', WAYLAND_DISPLAY '"
            << c.wayland << "'";
    }
}
