#pragma once

// The library's log macros. Every line passes its call site, so the patterns can show the
// source file and line. Lines go to the library's own logger (logging.cpp), never to spdlog's
// default logger, which belongs to the host. A line that its level filters out costs one atomic
// load; a line that passes takes the logger as a shared_ptr: a host may replace it concurrently
// (register_logger), and a raw pointer would dangle.
// Every line is escaped (escape_for_log) after formatting: outside text inside a message can
// neither break it into several lines nor hand a log reader invalid UTF-8.
#include <spdlog/logger.h>

#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utility/log_text.h"

namespace utility::logging::detail {

// The level of the library's current logger, kept beside it by logging.cpp (which alone sets
// either), so that the level check needs no shared_ptr copy.
extern std::atomic<int> logger_level;

// The library's current logger: the colour console logger on standard output until the host
// registers its own (register_logger).
std::shared_ptr<spdlog::logger> logger();

inline bool level_passes(spdlog::level::level_enum level) {
  return static_cast<int>(level) >= logger_level.load(std::memory_order_relaxed);
}

// Whether the library's logger writes a line at this level.
inline bool should_log(spdlog::level::level_enum level) {
  return level_passes(level) && logger()->should_log(level);
}

// Test seams. Makes logger the library's current logger (with its own level) and returns the
// previous one.
std::shared_ptr<spdlog::logger> exchange_logger(std::shared_ptr<spdlog::logger> logger);
// Level info and spdlog's own default pattern, on the current logger and for loggers registered
// later: the state before any call.
void reset_level_and_pattern();

template <typename... Args>
void log_escaped(spdlog::logger& logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                 fmt::format_string<Args...> format, Args&&... args) {
  // A log call never throws at its caller (spdlog's own formatting promises the same).
  std::string line;
  try {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    line = escape_for_log(std::string_view(text.data(), text.size()));
  } catch (const std::exception& e) {
    line = escape_for_log(std::string("Log line could not be formatted: ") + e.what());
  }
  logger.log(where, level, spdlog::string_view_t(line));
}

// A message without arguments is text, not a format (as spdlog takes it).
template <typename T>
void log_escaped(spdlog::logger& logger, const spdlog::source_loc& where, spdlog::level::level_enum level,
                 const T& message) {
  log_escaped(logger, where, level, "{}", message);
}

}  // namespace utility::logging::detail

#define OSTREL_LOG_AT(level, ...)                                                                            \
  do {                                                                                                       \
    if (::utility::logging::detail::level_passes(level))                                                     \
      if (auto ostrel_logger_ = ::utility::logging::detail::logger(); ostrel_logger_->should_log(level))     \
        ::utility::logging::detail::log_escaped(                                                             \
            *ostrel_logger_, ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__); \
  } while (false)

#define LOG_TRACE(...) OSTREL_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) OSTREL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) OSTREL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) OSTREL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) OSTREL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(...) OSTREL_LOG_AT(::spdlog::level::critical, __VA_ARGS__)
