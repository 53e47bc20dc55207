#include "utility/log_limiter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "utility/log.h"

namespace utility::logging {

namespace {
constexpr std::chrono::seconds kWindow{1};
}

LogBudget::LogBudget(unsigned per_second) : per_second_(per_second) {}

bool LogBudget::take(Clock::time_point now, unsigned lines, spdlog::level::level_enum level, LeftOut& told) {
  told = LeftOut{};
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || now - start_ >= kWindow) {
    started_ = true;
    start_ = now;
    used_ = 0;
    if (left_out_.lines > 0) {
      // One count line for the whole window, charged to the new one.
      told = std::exchange(left_out_, LeftOut{});
      told.age = now - last_left_out_;
      ++used_;
    }
  }
  if (used_ + lines > per_second_) {
    ++left_out_.lines;
    left_out_.level = std::max(left_out_.level, level);
    last_left_out_ = now;
    return false;
  }
  used_ += lines;
  return true;
}

LogLimiter::LogLimiter(unsigned per_second, std::size_t max_sources, std::function<Clock::time_point()> now,
                       std::shared_ptr<LogBudget> overall)
    : per_second_(per_second),
      max_sources_(std::max<std::size_t>(max_sources, 1)),
      now_(std::move(now)),
      overall_(overall ? std::move(overall) : std::make_shared<LogBudget>()) {}

bool LogLimiter::admit(const std::string& source, std::uint64_t& left_out) {
  Clock::duration ignored{};
  return admit(source, left_out, ignored);
}

bool LogLimiter::admit(const std::string& source, std::uint64_t& left_out, Clock::duration& age) {
  LogBudget::LeftOut overall_told;
  const bool admitted = admit(source, spdlog::level::info, left_out, age, overall_told);
  tell(overall_told);
  return admitted;
}

bool LogLimiter::admit(const std::string& source, spdlog::level::level_enum level, std::uint64_t& left_out,
                       Clock::duration& age, LogBudget::LeftOut& overall_told) {
  left_out = 0;
  age = Clock::duration::zero();
  overall_told = LogBudget::LeftOut{};
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(source);
  if (it == windows_.end()) {
    if (windows_.size() >= max_sources_) forget_old_windows(now);
    it = windows_.emplace(source, Window{now}).first;
  }
  Window& window = it->second;
  if (now - window.start >= kWindow) {
    // A new window; what the last ones left out is told with the first line let through.
    window.start = now;
    window.admitted = 0;
  }
  if (window.admitted >= per_second_) {
    ++window.left_out;
    window.last_left_out = now;
    return false;
  }
  // The source's count line, when it has one, is a line of the overall budget too. A line the
  // budget leaves out is counted there, not against the source.
  if (!overall_->take(now, window.left_out > 0 ? 2 : 1, level, overall_told)) return false;
  ++window.admitted;
  left_out = std::exchange(window.left_out, 0);
  if (left_out > 0) age = now - window.last_left_out;
  return true;
}

bool LogLimiter::admit_line(const std::string& source, spdlog::level::level_enum level, std::string_view what) {
  if (!detail::should_log(level)) return false;
  std::uint64_t left_out = 0;
  Clock::duration age{};
  LogBudget::LeftOut overall_told;
  const bool admitted = admit(source, level, left_out, age, overall_told);
  tell(overall_told);
  if (!admitted) return false;
  if (left_out == 0) return true;
  // The count is told with the source's next line, which may come long after the window that
  // left the lines out.
  if (age < 2 * kWindow) {
    OSTREL_LOG_AT(level, "... and {} more {} from {} in the last second", left_out, what, source);
  } else {
    OSTREL_LOG_AT(level, "... and {} more {} from {} in one second, {} s ago", left_out, what, source,
                  std::chrono::duration_cast<std::chrono::seconds>(age).count());
  }
  return true;
}

void LogLimiter::tell(const LogBudget::LeftOut& overall_told) const {
  if (overall_told.lines == 0) return;
  const auto limit = overall_->per_second();
  if (overall_told.age < 2 * kWindow) {
    OSTREL_LOG_AT(
        overall_told.level,
        "... and {} more lines left out in the last second: over {} lines a second from all sources",
        overall_told.lines, limit);
  } else {
    OSTREL_LOG_AT(overall_told.level,
                  "... and {} more lines left out in one second, {} s ago: over {} lines a second from all "
                  "sources",
                  overall_told.lines,
                  std::chrono::duration_cast<std::chrono::seconds>(overall_told.age).count(), limit);
  }
}

void LogLimiter::forget_old_windows(Clock::time_point now) {
  // Windows that ended lose nothing but an untold count; when every window is current, the
  // oldest half goes, so a flood of new sources costs amortised constant time per line.
  for (auto it = windows_.begin(); it != windows_.end();)
    it = (now - it->second.start >= kWindow) ? windows_.erase(it) : std::next(it);
  if (windows_.size() < max_sources_) return;
  std::vector<Clock::time_point> starts;
  starts.reserve(windows_.size());
  for (const auto& entry : windows_) starts.push_back(entry.second.start);
  auto middle = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2);
  std::nth_element(starts.begin(), middle, starts.end());
  const auto cut = *middle;
  for (auto it = windows_.begin(); it != windows_.end();)
    it = (it->second.start <= cut) ? windows_.erase(it) : std::next(it);
}

}  // namespace utility::logging
