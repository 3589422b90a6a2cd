#pragma once

namespace Korvel::Infra {

// Ends the process after writing the failed expression, the function, the
// source file and the line to standard error. Used for broken invariants only:
// the libraries report ordinary failures through their results.
[[noreturn]] void assertFail(const char* expression, const char* function, const char* file, long line);

// The same with a message of its own after the location.
[[noreturn]] void assertFailMessage(const char* expression, const char* message, const char* function,
                                    const char* file, long line);

// The common ending of both assertion routines; may be called alone.
[[noreturn]] void custom_abort();

} // namespace Korvel::Infra

// Never compiled out: a broken invariant ends the process in every build type
// (NDEBUG included), so a release build cannot run on with corrupted state.
#define KORVEL_ASSERT(expr)                                                                                  \
    ((expr) ? static_cast<void>(0)                                                                           \
            : ::Korvel::Infra::assertFail(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))

#define KORVEL_ASSERT_MSG(expr, msg)                                                                         \
    ((expr) ? static_cast<void>(0)                                                                           \
            : ::Korvel::Infra::assertFailMessage(#expr, (msg), __PRETTY_FUNCTION__, __FILE__, __LINE__))
