#include "utility/logging.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "utility/log.h"
#include "utility/log_function_sink.h"

// The library's logging state is its own. The library links the system's shared libspdlog, which
// a host that uses spdlog shares: spdlog's registry, default logger, global level and pattern are
// the host's, so nothing here touches them. The state below plays their part for the library's
// lines alone: one current logger (what spdlog's default logger was), the level and the pattern
// that a logger registered later starts with (spdlog's global level and pattern).

namespace utility::logging {

namespace detail {
std::atomic<int> logger_level{SPDLOG_LEVEL_INFO};
}

namespace {
constexpr const char* kHostLoggerName = "custom_logger";
// The level is right-aligned to seven characters: "info" gets three leading spaces, while
// "critical", with eight, pushes the rest along by one.
constexpr const char* kHostPattern = "[%H:%M:%S:%e] [%7l] [%25!s:%-3#] %v";
constexpr const char* kDefaultPattern = "[%H:%M:%S.%e] [%^%7l%$] [%25!s:%-3#] %v";

struct State {
  // Orders the changes; a log call never takes it.
  std::mutex mutex;
  // Read per log call with std::atomic_load, written with std::atomic_store under the mutex.
  std::shared_ptr<spdlog::logger> current =
      std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  spdlog::level::level_enum level = spdlog::level::info;
  std::unique_ptr<spdlog::formatter> pattern = std::make_unique<spdlog::pattern_formatter>();
};

// Created on first use, so a line logged while the library's globals are constructed finds it.
State& state() {
  static State instance;
  return instance;
}

// Under the state's mutex. The copy of the level is stored after the logger, so a log call
// never sees a level stricter than the logger's own for long; the logger checks again anyway.
void make_current(State& s, std::shared_ptr<spdlog::logger> logger) {
  const int level = logger->level();
  std::atomic_store(&s.current, std::move(logger));
  detail::logger_level.store(level, std::memory_order_relaxed);
}

void set_level(spdlog::level::level_enum level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.level = level;
  s.current->set_level(level);
  detail::logger_level.store(level, std::memory_order_relaxed);
}

void set_pattern(std::unique_ptr<spdlog::formatter> pattern) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.current->set_formatter(pattern->clone());
  s.pattern = std::move(pattern);
}

const std::map<std::string, spdlog::level::level_enum>& level_names() {
  static const std::map<std::string, spdlog::level::level_enum> table{
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},        {"critical", spdlog::level::critical},
      {"off", spdlog::level::off}};
  return table;
}

const std::map<LogLevel, spdlog::level::level_enum>& level_numbers() {
  static const std::map<LogLevel, spdlog::level::level_enum> table{
      {LogLevel::TRACE, spdlog::level::trace},     {LogLevel::DEBUG, spdlog::level::debug},
      {LogLevel::INFO, spdlog::level::info},       {LogLevel::WARNING, spdlog::level::warn},
      {LogLevel::ERROR, spdlog::level::err},       {LogLevel::CRITICAL, spdlog::level::critical},
      {LogLevel::OFF, spdlog::level::off}};
  return table;
}
}  // namespace

namespace detail {

std::shared_ptr<spdlog::logger> logger() { return std::atomic_load(&state().current); }

std::shared_ptr<spdlog::logger> exchange_logger(std::shared_ptr<spdlog::logger> logger) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto previous = s.current;
  make_current(s, std::move(logger));
  return previous;
}

void reset_level_and_pattern() {
  set_level(spdlog::level::info);
  set_pattern(std::make_unique<spdlog::pattern_formatter>());
}

}  // namespace detail

void register_logger(const LogFunction& log_function, const FlushFunction& flush_function) {
  auto sink = std::make_shared<LogFunctionSink<std::mutex>>(log_function, flush_function);
  auto logger = std::make_shared<spdlog::logger>(kHostLoggerName, std::move(sink));
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kHostPattern, spdlog::pattern_time_type::local, ""));
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Once per process, as spdlog's registry refuses a second logger of that name.
  if (s.current->name() == kHostLoggerName)
    throw spdlog::spdlog_ex(std::string("logger with name '") + kHostLoggerName + "' already exists");
  logger->set_level(s.level);
  // The previous logger (the console one) is no longer used.
  make_current(s, std::move(logger));
}

void set_log_level(const std::string& level) {
  const auto& table = level_names();
  auto it = table.find(level);
  if (it == table.end()) {
    LOG_ERROR("Invalid log level: \"{}\". Using \"info\" instead.", level);
    set_level(spdlog::level::info);
    return;
  }
  set_level(it->second);
}

void set_log_level(const LogLevel& level) {
  const auto& table = level_numbers();
  auto it = table.find(level);
  if (it == table.end())
    throw std::out_of_range("Invalid log level: " + std::to_string(static_cast<int>(level)));
  set_level(it->second);
}

void set_default_pattern() {
  set_pattern(
      std::make_unique<spdlog::pattern_formatter>(kDefaultPattern, spdlog::pattern_time_type::local, "\r\n"));
}

}  // namespace utility::logging
