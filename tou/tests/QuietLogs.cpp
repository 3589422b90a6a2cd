#include <gtest/gtest.h>

#include <cstdlib>

#if __has_include(<korvel/nattraver/Log.h>)
#include <korvel/nattraver/Log.h>
#endif

namespace {

// The suites provoke every refusal on purpose; their log lines would bury a
// failure's output. PTCP_TEST_LOG=<level> brings them back.
class QuietLogs : public ::testing::Environment
{
public:
    void SetUp() override
    {
#if __has_include(<korvel/nattraver/Log.h>)
        const char* level = std::getenv("PTCP_TEST_LOG");
        Korvel::NATTraver::setLogLevel(level ? std::atoi(level) : 0);
#endif
    }
};

const ::testing::Environment* const g_quietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

} // namespace
