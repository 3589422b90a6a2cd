#include "korvel/infra/ThreadId.h"

#include <unistd.h>

namespace Korvel::Infra {

int currentThreadId()
{
    // gettid() is a system call; threads ask for their id on every log line,
    // so it is remembered per thread.
    thread_local const int id = static_cast<int>(gettid());
    return id;
}

} // namespace Korvel::Infra
