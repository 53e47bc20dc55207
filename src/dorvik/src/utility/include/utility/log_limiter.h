#pragma once

// Keeps a peer that sends bad input from filling the log: a few lines a second per source, and a
// count of the lines left out. Many sources together are bounded too: an overall budget of lines
// a second, which several limiters may share, and one count line a second of what it left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <spdlog/common.h>

namespace utility::logging {

// The overall bound of one or more limiters: at most per_second lines a second from all their
// sources together (the count lines included). Thread-safe; a limiter takes its own mutex first.
class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogBudget(unsigned per_second = 50);

  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // What a window of the budget left out, told once, with the first line asked for after it.
  struct LeftOut {
    std::uint64_t lines = 0;
    Clock::duration age{};                                   // how long ago the last of them was
    spdlog::level::level_enum level = spdlog::level::trace;  // the highest level among them
  };

  // True when lines more lines may be written at now. The count of a past window that left lines
  // out comes back in told (its line is charged to the budget), whether or not these may go.
  bool take(Clock::time_point now, unsigned lines, spdlog::level::level_enum level, LeftOut& told);

  unsigned per_second() const { return per_second_; }

 private:
  const unsigned per_second_;
  std::mutex mutex_;
  Clock::time_point start_{};
  bool started_ = false;
  unsigned used_ = 0;
  LeftOut left_out_;
  Clock::time_point last_left_out_{};
};

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most per_second lines per source in each one-second window; at most max_sources sources
  // are remembered (beyond that the oldest windows are forgotten, so a forgotten source starts
  // afresh). The lines of all sources draw on the overall budget (one of its own, 50 lines a
  // second, unless one is given to share). The clock is a seam for tests.
  explicit LogLimiter(unsigned per_second = 5, std::size_t max_sources = 1024,
                      std::function<Clock::time_point()> now = Clock::now,
                      std::shared_ptr<LogBudget> overall = nullptr);

  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // The overall budget, for another limiter (another part of the same peer's road) to share.
  std::shared_ptr<LogBudget> overall_budget() const { return overall_; }

  // True when a line about source may be written now. When it is and lines about that source
  // were left out since the last admitted one, left_out holds how many (else 0). Thread-safe.
  bool admit(const std::string& source, std::uint64_t& left_out);
  // The same, with how long ago the last line left out was (0 when none was). Both write the
  // overall budget's count line (below) when it is due.
  bool admit(const std::string& source, std::uint64_t& left_out, Clock::duration& age);

  // The usual use: true when a line about source at level may be written now (a line the logger
  // would not write does not count). When lines were left out, first writes "... and N more
  // <what> from <source> in the last second" at that level ("in one second, N s ago" when the
  // last of them was two seconds or more ago); when the overall budget left lines out, "... and
  // N more lines left out in the last second: over M lines a second from all sources".
  bool admit_line(const std::string& source, spdlog::level::level_enum level, std::string_view what);

 private:
  struct Window {
    Clock::time_point start;
    unsigned admitted = 0;
    std::uint64_t left_out = 0;
    Clock::time_point last_left_out{};
  };

  bool admit(const std::string& source, spdlog::level::level_enum level, std::uint64_t& left_out,
             Clock::duration& age, LogBudget::LeftOut& overall_told);
  // Writes the overall budget's count line, when it has one to tell.
  void tell(const LogBudget::LeftOut& overall_told) const;
  void forget_old_windows(Clock::time_point now);

  const unsigned per_second_;
  const std::size_t max_sources_;
  const std::function<Clock::time_point()> now_;
  const std::shared_ptr<LogBudget> overall_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace utility::logging
