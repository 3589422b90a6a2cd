#include <gtest/gtest.h>

#include <cstdlib>

#include "korvel/nattraver/Log.h"

namespace {

// The suites provoke every refusal on purpose; their log lines would bury a
// failure's output. PTCP_TEST_LOG=<level> brings them back.
class QuietLogs : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const char* level = std::getenv("PTCP_TEST_LOG");
        Korvel::NATTraver::setLogLevel(level ? std::atoi(level) : 0);
    }
};

const ::testing::Environment* const g_quietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

} // namespace
