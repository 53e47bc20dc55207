#pragma once

// A host that uses spdlog itself, through the same shared libspdlog as the library: its own
// logger (its own sink, the pattern "host %l: %v", level debug) made spdlog's default logger,
// with spdlog's global pattern and level set as a host sets them. At its end spdlog's
// process-wide state is spdlog's own default again, so the cases also pass when a binary runs
// whole. Header-only, like log_capture.h.

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "support/log_capture.h"

namespace ostrel_test {

class HostSpdlog {
 public:
  HostSpdlog()
      : previous_(spdlog::default_logger()),
        sink_(std::make_shared<StringSink>()),
        logger_(std::make_shared<spdlog::logger>("host", sink_)) {
    spdlog::set_default_logger(logger_);
    spdlog::set_pattern("host %l: %v");
    spdlog::set_level(spdlog::level::debug);
  }
  ~HostSpdlog() {
    spdlog::drop("host_later");
    spdlog::set_default_logger(previous_);
    spdlog::set_level(spdlog::level::info);
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>());
  }
  HostSpdlog(const HostSpdlog&) = delete;
  HostSpdlog& operator=(const HostSpdlog&) = delete;

  // One debug and one info line through spdlog's default logger, as host code writes them.
  static void log_both(const std::string& what) {
    spdlog::debug("{}", what);
    spdlog::info("{}", what);
  }
  // What log_both wrote so far, in the host's pattern and line end.
  std::string text() const { return sink_->text(); }
  static std::string both(const std::string& what) {
    return "host debug: " + what + "\n" + "host info: " + what + "\n";
  }

  // Everything the host set in spdlog is still as it set it: its default logger, the level of
  // its logger and spdlog's global level, no logger of the library in spdlog's registry, and a
  // logger the host registers now takes the host's pattern and level.
  ::testing::AssertionResult intact() const {
    if (spdlog::default_logger() != logger_)
      return ::testing::AssertionFailure() << "default logger replaced";
    if (logger_->level() != spdlog::level::debug)
      return ::testing::AssertionFailure() << "host logger's level is " << logger_->level();
    if (spdlog::get_level() != spdlog::level::debug)
      return ::testing::AssertionFailure() << "spdlog's level is " << spdlog::get_level();
    if (spdlog::get("custom_logger"))
      return ::testing::AssertionFailure() << "custom_logger in spdlog's registry";
    auto later_sink = std::make_shared<StringSink>();
    auto later = std::make_shared<spdlog::logger>("host_later", later_sink);
    spdlog::initialize_logger(later);
    later->debug("later");
    spdlog::drop("host_later");
    if (later_sink->text() != "host debug: later\n")
      return ::testing::AssertionFailure() << "a new host logger writes \"" << later_sink->text() << "\"";
    return ::testing::AssertionSuccess();
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<StringSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace ostrel_test
