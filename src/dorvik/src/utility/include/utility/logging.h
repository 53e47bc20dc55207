#pragma once

// The library's log lines, for a host that wants them (docs/guide.md, Logging).

#include <functional>
#include <string>

#include "export.h"

namespace utility::logging {

// The numbers are spdlog's level numbers.
enum class LogLevel { TRACE = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4, CRITICAL = 5, OFF = 6 };

using LogFunction = std::function<void(const std::string&)>;
using FlushFunction = std::function<void()>;

// The library's loggers, level and pattern are its own: none of these calls touches a host's
// spdlog loggers, levels, patterns or spdlog's default logger.

// Sends every log line of the library to the host's log_function instead of the console, through
// the library's logger "custom_logger": one line at a time (never two at once), on the thread
// that logs. flush_function would run when that logger is flushed: the library never flushes it,
// and spdlog's own calls (spdlog::flush_every, ...) do not reach it. Once per process: a second
// registration throws (spdlog::spdlog_ex, a std::exception) and the first one stays.
OSTREL_API void register_logger(const LogFunction& log_function, const FlushFunction& flush_function);

// By name: "trace", "debug", "info", "warning", "error", "critical" or "off"; any other name
// logs an error and sets info.
OSTREL_API void set_log_level(const std::string& level);
// By number; a value outside 0..6 throws std::out_of_range naming the value ("Invalid log level:
// 9") and changes nothing.
OSTREL_API void set_log_level(const LogLevel& level);

#if defined(OSTREL_BUILDING_LIBRARY)
// The engine's pattern with "\r\n", applied to the library's logger registered now and to those
// registered later. Internal: not exported, so a host does not see it.
void set_default_pattern();
#endif

}  // namespace utility::logging
