// Every client test starts with inert desktop services installed: nothing a
// test runs can open a real program, play a sound, start a helper program or
// write the user's autostart folder. Tests that look at those calls install
// their own fakes (ScopedPlatformFakes) and get the inert set back after.
#include "tests/PlatformFakes.h"

#include <gtest/gtest.h>

namespace {

class PlatformEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ScopedPlatformFakes::InstallInert(); }
};

[[maybe_unused]] ::testing::Environment* const platformEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);

} // namespace
