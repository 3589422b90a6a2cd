#pragma once

// The tunnel library logs through the NAT traversal library's entry; until
// that library is part of the build the base library's leveled print stands
// in (its levels count one higher: 2 is error).
#if __has_include(<korvel/nattraver/Log.h>)
#include <korvel/nattraver/Log.h>
#define PTCP_LOG(level, ...) ::Korvel::NATTraver::logPrint(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)
#else
#include <korvel/infra/Print.h>
#define PTCP_LOG(level, ...) ::Korvel::Infra::printLeveled((level) + 1, "tou", __VA_ARGS__)
#endif

// Levels of the log lines of this library.
#define PTCP_ERROR 1
#define PTCP_WARN 2
#define PTCP_INFO 3
#define PTCP_TRACE 4
#define PTCP_DEBUG 5
