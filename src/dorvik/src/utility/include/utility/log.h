#pragma once

// The library's log macros. Every line passes its call site, so the patterns can show the
// source file and line. The default logger is taken as a shared_ptr per call: a host may
// replace it concurrently (register_logger), and the raw pointer would dangle.
#include <spdlog/spdlog.h>

#define OSTREL_LOG_AT(level, ...)                                                             \
  do {                                                                                        \
    if (auto ostrel_logger_ = ::spdlog::default_logger(); ostrel_logger_->should_log(level)) \
      ostrel_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level,  \
                          __VA_ARGS__);                                                      \
  } while (false)

#define LOG_TRACE(...) OSTREL_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) OSTREL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) OSTREL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) OSTREL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) OSTREL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(...) OSTREL_LOG_AT(::spdlog::level::critical, __VA_ARGS__)
