#pragma once

// Undoes, at its end, what utility::logging::register_logger and set_log_level did to spdlog's
// process-wide state: the host logger "custom_logger" is dropped, the previous default logger
// is back, and the level and pattern are spdlog's defaults again. A test binary run whole (not
// one process per case, as ctest runs it) registers the host logger once per case, and
// a second registration under the same name throws. Header-only, like log_capture.h.

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace ostrel_test {

class HostLogScope {
 public:
  HostLogScope() : previous_(spdlog::default_logger()) {}
  ~HostLogScope() {
    spdlog::drop("custom_logger");
    spdlog::set_default_logger(previous_);
    spdlog::set_level(spdlog::level::info);
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>());
  }
  HostLogScope(const HostLogScope&) = delete;
  HostLogScope& operator=(const HostLogScope&) = delete;

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace ostrel_test
