#pragma once

// Keeps a peer that sends bad input from filling the log: a few lines a second per source, and a
// count of the lines left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <spdlog/common.h>

namespace utility::logging {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most per_second lines per source in each one-second window; at most max_sources sources
  // are remembered (beyond that the oldest windows are forgotten, so a forgotten source starts
  // afresh). The clock is a seam for tests.
  explicit LogLimiter(unsigned per_second = 5, std::size_t max_sources = 1024,
                      std::function<Clock::time_point()> now = Clock::now);

  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // True when a line about source may be written now. When it is and lines about that source
  // were left out since the last admitted one, left_out holds how many (else 0). Thread-safe.
  bool admit(const std::string& source, std::uint64_t& left_out);
  // The same, with how long ago the last line left out was (0 when none was).
  bool admit(const std::string& source, std::uint64_t& left_out, Clock::duration& age);

  // The usual use: true when a line about source at level may be written now (a line the logger
  // would not write does not count). When lines were left out, first writes "... and N more
  // <what> from <source> in the last second" at that level ("in one second, N s ago" when the
  // last of them was two seconds or more ago).
  bool admit_line(const std::string& source, spdlog::level::level_enum level, std::string_view what);

 private:
  struct Window {
    Clock::time_point start;
    unsigned admitted = 0;
    std::uint64_t left_out = 0;
    Clock::time_point last_left_out{};
  };

  void forget_old_windows(Clock::time_point now);

  const unsigned per_second_;
  const std::size_t max_sources_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace utility::logging
