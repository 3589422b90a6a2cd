#include "korvel/infra/Assert.h"
#include "korvel/infra/Print.h"

#include <cstdio>
#include <cstdlib>

namespace Korvel::Infra {

namespace {

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

void assertFail(const char* expression, const char* function, const char* file, long line)
{
    std::fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld)\n",
                 orEmpty(expression), orEmpty(function), orEmpty(file), line);
    std::perror(orEmpty(expression));
    custom_abort();
}

void assertFailMessage(const char* expression, const char* message, const char* function, const char* file,
                       long line)
{
    std::fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld): %s\n",
                 orEmpty(expression), orEmpty(function), orEmpty(file), line, orEmpty(message));
    std::perror(orEmpty(expression));
    custom_abort();
}

void custom_abort()
{
    printInfo("custom_abort, line : %d\n", __LINE__);
    std::fflush(stdout);
    std::abort();
}

} // namespace Korvel::Infra
