#pragma once

// Undoes, at its end, what utility::logging::register_logger and set_log_level did to the
// library's logging state: the host logger "custom_logger" is gone, the previous logger is back,
// and the level and pattern are the first ones again (info, spdlog's default pattern). A test
// binary run whole (not one process per case, as ctest runs it) registers the host logger once
// per case, and a second registration under the same name throws. Header-only, like
// log_capture.h.

#include <spdlog/logger.h>

#include <memory>

#include "utility/log.h"

namespace ostrel_test {

class HostLogScope {
 public:
  HostLogScope() : previous_(utility::logging::detail::logger()) {}
  ~HostLogScope() {
    utility::logging::detail::exchange_logger(previous_);
    utility::logging::detail::reset_level_and_pattern();
  }
  HostLogScope(const HostLogScope&) = delete;
  HostLogScope& operator=(const HostLogScope&) = delete;

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace ostrel_test
