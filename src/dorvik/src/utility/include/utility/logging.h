#pragma once

#include <functional>
#include <string>

#include "export.h"

namespace utility::logging {

// The numbers are spdlog's level numbers.
enum class LogLevel { TRACE = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4, CRITICAL = 5, OFF = 6 };

using LogFunction = std::function<void(const std::string&)>;
using FlushFunction = std::function<void()>;

// Sends every log line of the library to the host's function, through the logger "custom_logger".
// A second registration throws (spdlog refuses the duplicate name); the first one stays.
OSTREL_API void register_logger(const LogFunction& log_function, const FlushFunction& flush_function);

// By name ("trace" ... "off"); any other name logs an error and sets info.
OSTREL_API void set_log_level(const std::string& level);
// By number; a value outside 0..6 throws std::out_of_range and changes nothing.
OSTREL_API void set_log_level(const LogLevel& level);

#if defined(OSTREL_BUILDING_LIBRARY)
// The engine's pattern with "\r\n", applied to every logger registered now and later. Internal:
// not exported, so a host does not see it.
void set_default_pattern();
#endif

}  // namespace utility::logging
