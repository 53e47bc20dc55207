/*
 * Puts the process's spdlog output behind a pair of callbacks and controls its level and line
 * layout. register_logger installs the callback logger as spdlog's default. The level and pattern
 * functions work on spdlog's registry, so they change the loggers registered by then and the
 * settings that later ones start with.
 */
#include "utility/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>

#include "utility/log.h"
#include "utility/log_function_sink.h"

namespace utility::logging {

namespace {
// The level is right-aligned to seven characters: "info" gets three leading spaces, while
// "critical", with eight, pushes the rest along by one.
constexpr const char* kHostPattern = "[%H:%M:%S:%e] [%7l] [%25!s:%-3#] %v";
constexpr const char* kDefaultPattern = "[%H:%M:%S.%e] [%^%7l%$] [%25!s:%-3#] %v";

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

void register_logger(const LogFunction& log_function, const FlushFunction& flush_function) {
  auto sink = std::make_shared<LogFunctionSink<std::mutex>>(log_function, flush_function);
  auto logger = std::make_shared<spdlog::logger>("custom_logger", std::move(sink));
  // Takes the registry's pattern and level, and throws when "custom_logger" already exists.
  spdlog::initialize_logger(logger);
  // Must follow initialize_logger, which would replace this formatter with the registry's.
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kHostPattern, spdlog::pattern_time_type::local, ""));
  spdlog::set_default_logger(std::move(logger));
}

// Names match exactly and in lower case: "warning" is found, "warn" is not and sets info.
void set_log_level(const std::string& level) {
  const auto& table = level_names();
  auto it = table.find(level);
  if (it == table.end()) {
    LOG_ERROR("Invalid log level: \"{}\". Using \"info\" instead.", level);
    spdlog::set_level(spdlog::level::info);
    return;
  }
  spdlog::set_level(it->second);
}

// A value outside the table throws std::out_of_range here, with no fallback to info.
void set_log_level(const LogLevel& level) { spdlog::set_level(level_numbers().at(level)); }

// Called after register_logger, this replaces the host pattern too.
void set_default_pattern() {
  spdlog::set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kDefaultPattern, spdlog::pattern_time_type::local, "\r\n"));
}

}  // namespace utility::logging
