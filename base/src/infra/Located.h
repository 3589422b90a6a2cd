#pragma once

#include "korvel/infra/Print.h"
#include "korvel/infra/ThreadId.h"

// Prints through one of the level printers with the located prefix
// "[file:line] this:object tid:id, " that the library's warnings and errors carry.
#define KORVEL_PRINT_LOCATED(printer, object, fmt, ...)                                                      \
    printer("[%s:%d] this:%p tid:%d, " fmt, __FILE_NAME__, __LINE__, static_cast<const void*>(object),       \
            ::Korvel::Infra::currentThreadId() __VA_OPT__(, ) __VA_ARGS__)
