#pragma once

#include "korvel/nattraver/Log.h"

// The tunnel library logs through the NAT traversal library's entry. Most of
// its formats repeat the source file and line at their start, as its log
// readers expect.
#define PTCP_LOG(level, ...) KORVEL_NAT_LOG((level), __VA_ARGS__)

// Levels of the log lines of this library.
#define PTCP_ERROR 1
#define PTCP_WARN 2
#define PTCP_INFO 3
#define PTCP_TRACE 4
#define PTCP_DEBUG 5
